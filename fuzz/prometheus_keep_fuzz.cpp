// The Prometheus keep file's decoder on arbitrary input, read twice: as a whole file (the
// header's checks), and as a payload sealed with a valid header, so that the fuzzer reaches
// the payload's rules past the checksum. Whatever decodes encodes back to the same bytes'
// meaning, and a book that revives it (totals, cumulative and draining) prepares and renders
// without fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include <metrics_server/backends/prometheus_keep_file.h>
#include <metrics_server/backends/prometheus_series.h>

#include "fuzz_support.h"

namespace {

namespace prometheus = velmard::aggregator::backends::prometheus;

std::string sealed(std::string_view payload) {
  std::string file = "VLMDKEEP";
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(prometheus::kKeepVersion, 4);
  put(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())), 4);
  put(payload.size(), 8);
  file += payload;
  return file;
}

void revive(const prometheus::Kept& kept) {
  for (const bool cumulative : {false, true}) {
    prometheus::SeriesOptions options;
    options.cumulative = cumulative;
    options.counter_totals = true;
    options.timers = velmard::aggregator::backends::TimerExposure::Both;
    options.bounds = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1'000, 1'000'000});
    prometheus::SeriesBook book(options);
    (void)book.revive_held(kept.held, 5);
    std::vector<prometheus::Block> blocks;
    if (cumulative) {
      blocks.push_back(book.held_block());
    } else {
      for (const auto& block : kept.blocks) blocks.push_back(book.revive_block(block, 5));
    }
    blocks.push_back(book.prepare({{}, 6}, 6));
    (void)prometheus::render(blocks, prometheus::Format::Text);
    (void)prometheus::render(blocks, prometheus::Format::OpenMetrics);
  }
}

void check(std::string_view bytes) {
  const auto decoded = prometheus::decode(bytes);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return;
  }
  const auto again = prometheus::decode(prometheus::encode(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  revive(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const std::string_view input = velmard::fuzz::as_text(data, size);
  check(input);
  check(sealed(input));
  (void)prometheus::take_folded_names();
  return 0;
}
