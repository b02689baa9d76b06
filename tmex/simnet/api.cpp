// The simulated nets and the link that drives them.
#include <atomic>
#include <cmath>
#include <numbers>
#include <utility>

#include "tmex/simnet/simnet.h"
#include "tmex/tmex.h"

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

class SimLink final : public Link {
 public:
  SimLink(int16_t port, const SimOptions& options)
      : clock_(options.clock != nullptr ? *options.clock : steady_),
        budget_(options.failAfterBytes),
        net_(options.net != nullptr ? *options.net : own_) {
    if (options.net != nullptr) return;
    net_.SetShorted(options.shorted);
    if (!options.noPresence) Populate(port, options.neverConverts);
  }

  int16_t Setup() override {
    if (failed_) return TMEX_E_IO;
    return net_.Reset() == ResetReply::Short ? int16_t{TMEX_E_BUS_SHORT} : int16_t{1};
  }

  int16_t Reset(ResetReply& reply) override {
    if (failed_) return TMEX_E_IO;
    reply = net_.Reset();
    return 0;
  }

  int16_t TouchBit(uint8_t bit) override {
    if (failed_) return TMEX_E_IO;
    return net_.TouchBit(bit);
  }

  int16_t TouchByte(uint8_t byte) override {
    if (failed_) return TMEX_E_IO;
    if (budget_ >= 0 && budget_-- == 0) {
      failed_ = true;
      return TMEX_E_IO;
    }
    return net_.TouchByte(byte);
  }

  // The net's master can hold the strong pull-up, as a DS2480B can.
  int16_t TouchByteWithPullup(uint8_t byte) override {
    const int16_t r = TouchByte(byte);
    if (r >= 0) net_.SetStrongPullup(true);
    return r;
  }

  bool Healthy() const override { return !failed_; }

 private:
  void AddThermometer(const Rom& rom, double base, double phase, bool neverConverts,
                      bool parasite = false) {
    auto chip = std::make_shared<chips::Thermometer>(rom, clock_, Drifting(base, phase));
    chip->SetNeverConverts(neverConverts);
    chip->SetParasitePowered(parasite);
    net_.Attach(std::move(chip));
  }

  void Populate(int16_t port, bool neverConverts) {
    if (port == 1) return;
    const bool parasite = port == 3;
    AddThermometer(kDemoDs1820, 21.5, 0.0, neverConverts, parasite);
    AddThermometer(kDemoDs18b20, 23.0, 1.3, neverConverts, parasite);
    if (port == 2) {
      AddThermometer(kPort2Ds18b20, 19.0, 2.1, neverConverts);
      AddThermometer(kPort2Ds1820, 24.5, 0.7, neverConverts);
      net_.Attach(std::make_shared<chips::SerialNumberChip>(kPort2Serial));
    }
  }

  chips::SteadyClock steady_;  // before clock_, which may refer to it
  const chips::Clock& clock_;
  int budget_;  // bytes left before the fault; negative: no fault
  chips::Net own_;
  chips::Net& net_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Link> OpenWith(int16_t port, const SimOptions& options, int16_t& result) {
  if (port < 0 || port > 3) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  result = 1;
  return std::make_unique<SimLink>(port, options);
}

namespace {
std::atomic<const chips::Clock*> apiClock{nullptr};
}  // namespace

void UseClock(const chips::Clock* clock) { apiClock.store(clock); }

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  SimOptions options;
  options.clock = apiClock.load();
  return OpenWith(port, options, result);
}

}  // namespace tmex::simnet
