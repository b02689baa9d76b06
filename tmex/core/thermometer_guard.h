// What the driver core does around a thermometer's selection, Convert T and Read Scratchpad, so
// that no value the chip did not measure passes for a reading, on any link: the chip proves it is
// there by its scratchpad (Match ROM and a checked read, no search: its cost does not grow with
// the bus), tried again where a noisy line garbled it; Convert T is seen to start (or, to a
// parasite-powered chip, followed by the strong pull-up); the scratchpad is read whole, checked
// and read again to agree before any of its bytes is handed out. Inside the driver core only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "tmex/link/link.h"
#include "tmex/onewire/thermometers.h"

namespace tmex {

// Wraps each session's backend link, so that every operation of the session passes it: the
// ones it does not follow (a reset, a search, a block) end what it was watching first.
class ThermometerGuard final : public Link {
 public:
  // Tries of each step: a selection's proof, Convert T, and reads of the scratchpad (of which
  // two must agree). Enough that a line losing three slots in a thousand still reads.
  static constexpr int kSelectTries = 6;
  static constexpr int kConvertTries = 4;
  static constexpr int kReadTries = 6;

  // can: what the backend's row says its links do.
  ThermometerGuard(std::unique_ptr<Link> link, const Capabilities& can)
      : link_(std::move(link)), can_(can) {}

  int16_t Setup() override;
  int16_t Reset(ResetReply& reply) override;
  bool Healthy() const override { return link_->Healthy(); }

  // Selects rom, tried again up to kSelectTries in all when the chip did not answer. A
  // thermometer proves itself: MatchRom, Read Scratchpad and a checked scratchpad, then MatchRom
  // again, so the caller's command follows a fresh selection; one selected again right after its
  // Convert T was seen to work needs MatchRom alone. Other chips get the link's Select. A
  // thermometer whose every proof read all 0 is a bus held low: reply is then Short.
  int16_t Select(const Rom& rom, ResetReply& reply, bool& selected) override;

  // Passes the byte through, except Convert T and Read Scratchpad to a selected thermometer and
  // the reads after the latter, which come from the checked copy.
  int16_t TouchByte(uint8_t byte) override;

  // Slots after bytes of a checked scratchpad come from the checked copy too. Before slots of
  // the caller's own right after Read Scratchpad, the command goes out (its reads are the
  // caller's then). TMEX_E_UNSUPPORTED at once on a link without single slots.
  int16_t TouchBit(uint8_t bit) override;

  // What the guard does not follow: passed on after it lets go of what it watched.
  int16_t TouchBlock(uint8_t* data, std::size_t len) override;
  int16_t ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) override;
  int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) override;
  int16_t MatchRom(const Rom& rom, ResetReply& reply, bool& matched) override;
  int16_t WriteThenRead(const uint8_t* out, std::size_t outLen, uint8_t* in, std::size_t inLen,
                        bool& echoed) override;
  int16_t TouchByteWithPullup(uint8_t byte) override;

 private:
  enum class Phase { Idle, Selected, Commanded, Serving };
  enum class Power { Unknown, External, Parasite };

  // Lets go of what was watched; a Read Scratchpad asked for but not sent yet goes out first.
  // 0, or a negative code.
  int16_t Release();
  void Forget() {
    phase_ = Phase::Idle;
    converted_.reset();
    previous_.reset();
  }
  int16_t ServeBit(uint8_t bit);

  int16_t Prove(Link& link, const Rom& rom, ResetReply& reply, bool& selected);
  int16_t ConvertT(Link& link);
  int16_t Converting(int16_t result);  // Convert T worked: remembers the chip
  int16_t ReadPower(Link& link, Power& power);
  int16_t ReadAgreed(Link& link);
  int16_t Reselect(Link& link, bool& matched);
  Verdict Judge(const Scratchpad& pad, const std::optional<Scratchpad>& previous = {}) const;

  Phase phase_ = Phase::Idle;
  Rom rom_{};
  std::optional<Rom> converted_;  // the last thing on the bus was this chip's Convert T
  // rom_'s scratchpad as its proof read it, whatever it held: what the chip held before the
  // conversion that follows, to tell a real value from its power-on value by.
  std::optional<Scratchpad> previous_;
  std::unique_ptr<Link> link_;
  Capabilities can_;
  Scratchpad pad_{};
  std::size_t next_ = 0;  // the next bit of pad_ to hand out
  // What Read Power Supply said of each chip, for the session; dropped when a reading shows
  // the chip did not convert, so a slot read wrong is not kept.
  std::map<Rom, Power> power_;
};

}  // namespace tmex
