// A link that works for a number of bytes and then fails for good, as an adapter that vanished
// mid-reading would.
#pragma once

#include <memory>
#include <utility>

#include "tmex/link/link.h"
#include "tmex/tmex.h"

namespace test_support {

class FailAfterBytes final : public tmex::Link {
 public:
  // bytes more TouchByte calls pass to inner; then TMEX_E_IO from every call.
  FailAfterBytes(std::unique_ptr<tmex::Link> inner, int bytes)
      : inner_(std::move(inner)), budget_(bytes) {}

  int16_t Setup() override { return failed_ ? int16_t{TMEX_E_IO} : inner_->Setup(); }
  int16_t Reset(tmex::ResetReply& reply) override {
    return failed_ ? int16_t{TMEX_E_IO} : inner_->Reset(reply);
  }
  int16_t TouchBit(uint8_t bit) override {
    return failed_ ? int16_t{TMEX_E_IO} : inner_->TouchBit(bit);
  }
  int16_t TouchByte(uint8_t byte) override {
    return Spend() ? inner_->TouchByte(byte) : int16_t{TMEX_E_IO};
  }
  int16_t TouchByteWithPullup(uint8_t byte) override {
    return Spend() ? inner_->TouchByteWithPullup(byte) : int16_t{TMEX_E_IO};
  }
  bool Healthy() const override { return !failed_ && inner_->Healthy(); }

 private:
  bool Spend() {
    if (!failed_ && budget_-- == 0) failed_ = true;
    return !failed_;
  }

  std::unique_ptr<tmex::Link> inner_;
  int budget_;
  bool failed_ = false;
};

}  // namespace test_support
