// The simulated nets and the link that drives them.
#include <cmath>
#include <numbers>
#include <utility>

#include "tmex/onewire/onewire.h"
#include "tmex/simnet/simnet.h"
#include "tmex/simnet/simnet_testing.h"

namespace tmex::simnet {

namespace {

constexpr Rom kPort2Ds18b20{0x28, 0xE6, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x34};
constexpr Rom kPort2Ds1820{0x10, 0x0F, 0xC0, 0xA0, 0x01, 0x08, 0x00, 0x89};
constexpr Rom kPort2Serial{0x01, 0xB4, 0xA9, 0xF3, 0x12, 0x00, 0x00, 0xDA};

// A room's slow wander: a few tenths of a degree over minutes, and a little faster ripple so that
// readings a few seconds apart differ.
std::function<double(chips::Micros)> Drifting(double base, double phase) {
  return [base, phase](chips::Micros now) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    const double s = static_cast<double>(now.count()) / 1e6;
    return base + 0.30 * std::sin(kTwoPi * s / 240.0 + phase) +
           0.10 * std::sin(kTwoPi * s / 37.0 + 2.0 * phase) +
           0.05 * std::sin(kTwoPi * s / 6.5 + 3.0 * phase);
  };
}

// The master of a simulated net: it owns the net, or drives one someone else built.
class SimLink final : public Link {
 public:
  explicit SimLink(chips::Net& net) : net_(net) {}
  explicit SimLink(std::unique_ptr<chips::Net> own) : own_(std::move(own)), net_(*own_) {}

  int16_t Setup() override {
    return net_.Reset() == ResetReply::Short ? int16_t{TMEX_E_BUS_SHORT} : int16_t{1};
  }

  int16_t Reset(ResetReply& reply) override {
    reply = net_.Reset();
    return 0;
  }

  int16_t TouchBit(uint8_t bit) override { return net_.TouchBit(bit); }

  int16_t TouchByte(uint8_t byte) override { return net_.TouchByte(byte); }

  // The net's master can hold the strong pull-up, as a DS2480B can.
  int16_t TouchByteWithPullup(uint8_t byte) override {
    const int16_t r = TouchByte(byte);
    net_.SetStrongPullup(true);
    return r;
  }

  bool Healthy() const override { return true; }

 private:
  std::unique_ptr<chips::Net> own_;
  chips::Net& net_;
};

void AddThermometer(chips::Net& net, const chips::Clock& clock, const Rom& rom, double base,
                    double phase, bool parasite = false) {
  auto chip = std::make_shared<chips::Thermometer>(rom, clock, Drifting(base, phase));
  chip->SetParasitePowered(parasite);
  net.Attach(std::move(chip));
}

}  // namespace

bool AttachChips(int16_t port, chips::Net& net, const chips::Clock& clock) {
  if (port < 0 || port > 3) return false;
  if (port == 1) return true;
  const bool parasite = port == 3;
  AddThermometer(net, clock, kDemoDs1820, 21.5, 0.0, parasite);
  AddThermometer(net, clock, kDemoDs18b20, 23.0, 1.3, parasite);
  if (port == 2) {
    AddThermometer(net, clock, kPort2Ds18b20, 19.0, 2.1);
    AddThermometer(net, clock, kPort2Ds1820, 24.5, 0.7);
    net.Attach(std::make_shared<chips::SerialNumberChip>(kPort2Serial));
  }
  return true;
}

std::unique_ptr<Link> OpenNet(chips::Net& net) { return std::make_unique<SimLink>(net); }

std::unique_ptr<Link> Open(int16_t port, const chips::Clock& clock, int16_t& result) {
  auto net = std::make_unique<chips::Net>();
  if (!AttachChips(port, *net, clock)) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  result = 1;
  return std::make_unique<SimLink>(std::move(net));
}

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  static const chips::SteadyClock steady;
  return Open(port, steady, result);
}

}  // namespace tmex::simnet
