/*
 * Sends single bytes down the same path as blocks, and skips port rate changes that are not
 * needed.
 */
#include "tmex/seriallink/seriallink.h"

namespace tmex::seriallink {

int16_t SerialLink::TouchByte(uint8_t byte) {
  const int16_t r = TouchBlock(&byte, 1);
  // Block has replaced byte with the reply, 0 to 255, so it cannot collide with a negative code.
  return r < 0 ? r : int16_t{byte};
}

int16_t SerialLink::TouchBlock(uint8_t* data, std::size_t len) {
  if (len == 0) return error_;
  return Block(data, len);
}

int16_t SerialLink::SwitchRate(Rate rate) {
  // A first switch to k9600 ends here, uncounted, because the link starts with that rate known.
  if (rateKnown_ && rate == rate_) return 0;
  const int16_t r = port_.SetRate(rate, Clock::now() + replyAllowance_);
  if (r < 0) {
    rateKnown_ = false;
    return r;
  }
  rate_ = rate;
  rateKnown_ = true;
  if (stats_ != nullptr) ++stats_->rateChanges;
  return 0;
}

void SerialLink::Count(std::size_t out, std::size_t in, bool turnaround) {
  if (stats_ == nullptr) return;
  if (turnaround) ++stats_->exchanges;
  stats_->bytesOut += out;
  stats_->bytesIn += in;
}

}  // namespace tmex::seriallink
