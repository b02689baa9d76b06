// The bus, the clocks, registration numbers and the serial-number-only chip.
#include <utility>

#include "tmex/chips/chips.h"
#include "tmex/chips/rom_layer.h"

namespace tmex::chips {

Micros SteadyClock::Now() const {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

Rom MakeRom(uint8_t family, uint64_t serial) {
  Rom rom{};
  rom[0] = family;
  for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
  rom[7] = Crc8(rom.data(), 7);
  return rom;
}

void Net::Attach(std::shared_ptr<Device> device) { devices_.push_back(std::move(device)); }

ResetReply Net::Reset() {
  if (pullup_) SetStrongPullup(false);
  bool presence = false;
  for (const auto& d : devices_) presence = d->Reset() || presence;  // every device sees it
  return presence ? ResetReply::Presence : ResetReply::NoPresence;
}

uint8_t Net::TouchBit(uint8_t bit) {
  if (pullup_) SetStrongPullup(false);  // a slot needs the line back
  return static_cast<uint8_t>(bit & DeviceSlots(bit & 1));
}

uint8_t Net::DeviceSlots(uint8_t heard) {
  uint8_t level = 1;
  for (const auto& d : devices_) level &= d->Slot(heard);
  return level;
}

void Net::SetStrongPullup(bool on) {
  pullup_ = on;
  for (const auto& d : devices_) d->StrongPullup(on);
}

uint8_t Net::TouchByte(uint8_t byte) {
  uint8_t result = 0;
  for (int i = 0; i < 8; ++i) {
    result = static_cast<uint8_t>(result | (TouchBit((byte >> i) & 1) << i));
  }
  return result;
}

struct SerialNumberChip::State {
  explicit State(const Rom& rom) : romLayer(rom) {}
  RomLayer romLayer;
};

SerialNumberChip::SerialNumberChip(const Rom& rom) : state_(std::make_shared<State>(rom)) {}

bool SerialNumberChip::Reset() {
  state_->romLayer.Reset();
  return true;
}

// Selected or not, a DS2401 has no function commands: it leaves the line alone.
uint8_t SerialNumberChip::Slot(uint8_t masterBit) { return state_->romLayer.Slot(masterBit); }

}  // namespace tmex::chips
