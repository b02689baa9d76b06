#include "tmex/core/thermometer_guard.h"

#include <bit>

#include "tmex/onewire/thermometers.h"

namespace tmex {

namespace {

// A result that fails one try, not the reading: the kernel's link says so when a chip stopped
// answering as it did between two requests.
bool FailsTheTry(int16_t r) { return r == TMEX_E_PROTOCOL; }

}  // namespace

int16_t ThermometerGuard::Setup() {
  Forget();
  return link_->Setup();
}

int16_t ThermometerGuard::Reset(ResetReply& reply) {
  Forget();
  return link_->Reset(reply);
}

int16_t ThermometerGuard::TouchBlock(uint8_t* data, std::size_t len) {
  const int16_t r = Release();
  return r < 0 ? r : link_->TouchBlock(data, len);
}

int16_t ThermometerGuard::ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) {
  Forget();
  return link_->ResetAndBlock(reply, data, len);
}

int16_t ThermometerGuard::SearchPass(const Rom& choose, ResetReply& reply,
                                     SearchPassResult& result) {
  Forget();
  return link_->SearchPass(choose, reply, result);
}

int16_t ThermometerGuard::MatchRom(const Rom& rom, ResetReply& reply, bool& matched) {
  Forget();
  return link_->MatchRom(rom, reply, matched);
}

int16_t ThermometerGuard::WriteThenRead(const uint8_t* out, std::size_t outLen, uint8_t* in,
                                        std::size_t inLen, bool& echoed) {
  const int16_t r = Release();
  return r < 0 ? r : link_->WriteThenRead(out, outLen, in, inLen, echoed);
}

int16_t ThermometerGuard::TouchByteWithPullup(uint8_t byte) {
  const int16_t r = Release();
  return r < 0 ? r : link_->TouchByteWithPullup(byte);
}

int16_t ThermometerGuard::Select(const Rom& rom, ResetReply& reply, bool& selected) {
  Link& link = *link_;
  phase_ = Phase::Idle;
  selected = false;
  const bool justConverted = converted_ == rom;
  converted_.reset();
  rom_ = rom;
  if (!IsThermometer(rom[0])) {
    previous_.reset();
    for (int attempt = 0; attempt < kSelectTries && !selected; ++attempt) {
      const int16_t r = link.Select(rom, reply, selected);
      if (r < 0 || reply == ResetReply::Short) return r;
    }
    return 0;
  }
  if (justConverted) {
    // Seen converting a moment ago, and what it sends next proves itself.
    const int16_t r = link.MatchRom(rom, reply, selected);
    if (r < 0 || reply == ResetReply::Short) return r;
  }
  if (!selected) {
    const int16_t r = Prove(link, rom, reply, selected);
    if (r < 0 || reply == ResetReply::Short) return r;
  }
  if (selected) phase_ = Phase::Selected;
  return 0;
}

int16_t ThermometerGuard::Prove(Link& link, const Rom& rom, ResetReply& reply, bool& selected) {
  // Only the chip Match ROM named can answer Read Scratchpad, and only a chip sends nine bytes
  // whose CRC checks: a proof that costs the same on a bus of two chips or of sixty, where a
  // search restricted to the number costs a whole-bus search on the kernel's masters.
  previous_.reset();
  int heldLow = 0;  // tries that read all 0: a line nobody lets go of
  int garbled = 0;  // tries where something answered, but not a scratchpad
  for (int attempt = 0; attempt < kSelectTries; ++attempt) {
    bool matched = false;
    int16_t r = link.MatchRom(rom, reply, matched);
    if (r < 0 || reply == ResetReply::Short) return r;
    if (!matched) continue;
    Scratchpad pad;
    pad.fill(kReadSlots);
    bool echoed = false;
    r = link.WriteThenRead(&kReadScratchpad, 1, pad.data(), pad.size(), echoed);
    if (FailsTheTry(r)) continue;
    if (r < 0) return r;
    if (!echoed) continue;
    if (AllAre(pad, 0x00)) {
      ++heldLow;
      continue;
    }
    if (AllAre(pad, kReadSlots)) {
      continue;  // nobody answered
    }
    if (Crc8(pad.data(), 8) != pad[8]) {
      ++garbled;
      continue;
    }
    // Selected afresh for the caller's command.
    r = link.MatchRom(rom, reply, selected);
    if (r < 0 || reply == ResetReply::Short) return r;
    if (!selected) continue;
    previous_ = pad;
    return 0;
  }
  if (heldLow == kSelectTries) {
    reply = ResetReply::Short;
  } else if (garbled == kSelectTries) {
    // Something answers every time, garbled: the chip is there and its reading fails its checks
    // (a bad contact), rather than passing for a chip that is not on the net.
    return link.MatchRom(rom, reply, selected);
  }
  return 0;
}

int16_t ThermometerGuard::Release() {
  const bool pending = phase_ == Phase::Commanded;
  Forget();
  if (!pending) return 0;
  const int16_t r = link_->TouchByte(kReadScratchpad);
  return r < 0 ? r : int16_t{0};
}

int16_t ThermometerGuard::ServeBit(uint8_t bit) {
  // A written 0 reads 0 whatever the chip sends.
  const auto sent = static_cast<uint8_t>((pad_[next_ / 8] >> (next_ % 8)) & 1);
  ++next_;
  return static_cast<int16_t>(sent & bit & 1);
}

int16_t ThermometerGuard::TouchBit(uint8_t bit) {
  if (!can_.singleSlots) return TMEX_E_UNSUPPORTED;  // a pending command stays pending
  if (phase_ == Phase::Serving && next_ < pad_.size() * 8) return ServeBit(bit);
  const int16_t r = Release();
  return r < 0 ? r : link_->TouchBit(bit);
}

int16_t ThermometerGuard::TouchByte(uint8_t byte) {
  Link& link = *link_;
  switch (phase_) {
    case Phase::Selected:
      if (byte == kConvertT) return ConvertT(link);
      if (byte != kReadScratchpad) break;
      // Sent with the first read, as one exchange.
      phase_ = Phase::Commanded;
      return kReadScratchpad;
    case Phase::Commanded:
      if (byte == kReadSlots) return ReadAgreed(link);
      {
        // Something else after Read Scratchpad: the command goes out first, as asked.
        const int16_t r = Release();
        if (r < 0) return r;
      }
      break;
    case Phase::Serving:
      if (byte == kReadSlots && next_ < pad_.size() * 8) {
        // Byte by byte, or bit by bit from where the caller's own slots left off; past the
        // copy the bus is where the chip left it.
        unsigned value = 0;
        for (int i = 0; i < 8; ++i) {
          const int16_t b = next_ < pad_.size() * 8 ? ServeBit(1) : link.TouchBit(1);
          if (b < 0) return b;
          value |= static_cast<unsigned>(b & 1) << i;
        }
        return static_cast<int16_t>(value);
      }
      break;
    case Phase::Idle:
      break;
  }
  // Past the checked bytes the bus is where the caller thinks it is: the chip sent all nine.
  phase_ = Phase::Idle;
  converted_.reset();
  return link.TouchByte(byte);
}

int16_t ThermometerGuard::Reselect(Link& link, bool& matched) {
  ResetReply reply = ResetReply::NoPresence;
  const int16_t r = link.MatchRom(rom_, reply, matched);
  if (reply == ResetReply::Short) matched = false;
  return r;
}

int16_t ThermometerGuard::ReadPower(Link& link, Power& power) {
  uint8_t slots = 0;
  bool echoed = false;
  const int16_t r = link.WriteThenRead(&kReadPowerSupply, 1, &slots, 1, echoed);
  if (r < 0 || !echoed) return r;
  power = ParasitePowered(slots) ? Power::Parasite : Power::External;
  return 0;
}

int16_t ThermometerGuard::ConvertT(Link& link) {
  phase_ = Phase::Idle;
  Power& power = power_[rom_];
  bool selected = true;  // by TMAccess, for the first try
  for (int attempt = 0; attempt < kConvertTries; ++attempt) {
    int16_t r = 0;
    if (!selected) {
      r = Reselect(link, selected);
      if (r < 0) return r;
      if (!selected) continue;
    }
    selected = false;
    if (power == Power::Parasite) {
      r = link.TouchByteWithPullup(kConvertT);
      if (r == TMEX_E_UNSUPPORTED) {
        power = Power::Unknown;  // asked again next time, in case the slot was read wrong
        return TMEX_E_PARASITE;
      }
      if (r < 0) return r;
      if (r == kConvertT) return Converting(r);
      continue;  // the line lost the command; the next selection ends the pull-up
    }
    // A converting chip holds the line low. A line left high means it never heard the command
    // (and would hand out its last conversion as this one), or it is parasite-powered and
    // cannot show it.
    uint8_t slots = kReadSlots;
    bool echoed = false;
    r = link.WriteThenRead(&kConvertT, 1, &slots, 1, echoed);
    if (FailsTheTry(r)) continue;
    if (r < 0) return r;
    if (!echoed) continue;
    if (std::popcount(unsigned{slots}) <= 2) {
      power = Power::External;
      return Converting(kConvertT);
    }
    if (power == Power::Unknown) {
      // Read Power Supply tells, once a session: an externally powered chip costs nothing
      // more, a parasite-powered one this selection.
      r = Reselect(link, selected);
      if (r < 0) return r;
      if (!selected) continue;
      selected = false;
      r = ReadPower(link, power);
      if (FailsTheTry(r)) continue;
      if (r < 0) return r;
    }
  }
  power = Power::Unknown;
  return TMEX_E_NO_CONVERSION;
}

int16_t ThermometerGuard::Converting(int16_t result) {
  converted_ = rom_;
  return result;
}

int16_t ThermometerGuard::ReadAgreed(Link& link) {
  phase_ = Phase::Idle;
  // The proof's read, when it was a value, counts as a first read: agreeing with it byte for
  // byte is agreeing with the chip (it measured it, before or after).
  bool haveFirst = previous_ && Judge(*previous_) == Verdict::Good;
  Scratchpad first = haveFirst ? *previous_ : Scratchpad{};
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    Scratchpad pad;
    pad.fill(kReadSlots);
    bool echoed = true;
    if (attempt > 0) {  // the first goes out on the caller's selection
      bool matched = false;
      const int16_t r = Reselect(link, matched);
      if (r < 0) return r;
      if (!matched) continue;
    }
    const int16_t r = link.WriteThenRead(&kReadScratchpad, 1, pad.data(), pad.size(), echoed);
    if (FailsTheTry(r)) continue;
    if (r < 0) return r;
    if (!echoed) continue;
    switch (Judge(pad, previous_)) {
      case Verdict::Bad:
        continue;
      case Verdict::NotConverted:
        power_.erase(rom_);  // a chip misjudged as externally powered shows this: ask again
        return TMEX_E_NOT_CONVERTED;
      case Verdict::Good:
        break;
    }
    // Garbage passes the CRC one time in 256; two reads that pass and agree, about never.
    if (haveFirst && pad == first) {
      // Handed out at its resolution: the bits the chip left undefined are no part of it.
      pad_ = AtResolution(*FindThermometer(rom_[0]), pad);
      phase_ = Phase::Serving;
      next_ = 8;
      return pad_[0];
    }
    first = pad;
    haveFirst = true;
  }
  return TMEX_E_CHECK;
}

Verdict ThermometerGuard::Judge(const Scratchpad& pad,
                                const std::optional<Scratchpad>& previous) const {
  return tmex::Judge(*FindThermometer(rom_[0]), pad, previous ? &*previous : nullptr);
}

}  // namespace tmex
