/*
 * Runs a flooding and an honest contact over one app link and measures what the flood costs. A
 * core thread writes both contacts' frames to the socket, while the calling thread takes events
 * from the App, spends a set time on each flooding frame and notes how long the honest ones
 * waited. The honest frames carry the time they were due, which is how the two threads compare
 * times. Memory is measured against a baseline taken once the app is connected.
 */
#include "frame_flood.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_script.h"
#include "velk/cbor/codec.h"
#include "velk/keyslots/random.h"
#include "velk/sdk/app.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count: its allocator is not the C library's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velk::sdk::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kHonestPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kFloodBatch = 64;  // frames per write: a core writes many at once

// One byte tells the contacts apart: 0xb0 fills ruid with b0, rhid with b1 and rsid with b2. The
// consumer recognises the honest contact by its ruid.
cbor::Value flood_route(uint8_t b) {
  return M({{"luid", B(Bytes(32, 0x11))}, {"ruid", B(Bytes(32, b))}, {"rhid", B(Bytes(32, b + 1))},
            {"rsid", B(Bytes(32, b + 2))}, {"protocol", T("sync")}});
}

// One "frame" push as the core writes it: version byte, length, CBOR.
Bytes flood_wire_frame(uint8_t contact, Bytes data) {
  const Bytes body = cbor::encode(M({{"type", T("frame")}, {"peer", flood_route(contact)}, {"data", B(std::move(data))}})).value();
  Bytes out(5 + body.size());
  out[0] = 0x20;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 5);
  return out;
}

bool flood_write_all(int fd, const Bytes& bytes) {
  // A send may take only part of the batch, so it continues from `done`. MSG_NOSIGNAL turns a
  // closed peer into a false return where a signal would end the program.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t flood_rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second number in statm is the resident size in pages. If the file cannot be read, both
  // stay 0 and so does the result.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int64_t flood_nanos(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Spins because sleeping would leave the processor free, and so short a sleep tends to run well
// over.
void flood_spin_for(std::chrono::microseconds cost) {
  const auto until = SteadyClock::now() + cost;
  while (SteadyClock::now() < until) {
  }
}

}  // namespace

std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped outside the heap proper and counted apart in hblkhd, so both numbers
  // are needed.
  return info.uordblks + info.hblkhd;
#endif
}

FloodReport run_frame_flood(const FloodRun& run) {
  constexpr uint8_t kFlooder = 0xf0;
  constexpr uint8_t kHonest = 0xb0;
  FloodReport report;
  CoreScript script([](int, const cbor::Value&) {});
  ConnectOptions options;
  options.credential = generate_signing_key();
  options.protocols = {"sync"};
  auto app = App::connect_fd(script.app_fd(), "flooded", options);
  // A failed connect returns a report of zeros, which the caller can tell by honest_sent being 0.
  if (!app.ok()) return report;
  auto& events = (*app)->events();

  Bytes batch;
  for (std::size_t i = 0; i < kFloodBatch; ++i) {
    // Alternates empty and 1-byte frames, 32 of each per batch. The batch is encoded once, so the
    // core thread spends its time writing.
    const Bytes one = flood_wire_frame(kFlooder, i % 2 == 0 ? Bytes{} : Bytes{0x00});
    batch.insert(batch.end(), one.begin(), one.end());
  }
  const std::size_t heap_start = live_heap_bytes();
  const std::size_t rss_start = flood_rss_bytes();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> honest_sent{0};
  std::atomic<std::size_t> flood_written{0};
  const auto start = SteadyClock::now();
  std::thread core([&] {
    auto due = start;
    while (!stop) {
      if (SteadyClock::now() >= due) {
        // Carries the time it was due: a core held up by a full app link
        // holds it too, and that wait counts.
        Bytes stamp(8);
        const int64_t at = flood_nanos(due);
        std::memcpy(stamp.data(), &at, sizeof at);
        if (!flood_write_all(script.pair.b, flood_wire_frame(kHonest, stamp))) return;
        ++honest_sent;
        // Steps from the due time, not from now, so delays are not forgotten. A core held up from
        // 0 to 350 ms then owes the frames of 0, 100, 200 and 300 ms and sends one per pass.
        due += kHonestPeriod;
      }
      if (!run.flood) {
        std::this_thread::sleep_until(std::min(due, start + run.length));
        continue;
      }
      if (!flood_write_all(script.pair.b, batch)) return;
      flood_written += kFloodBatch;
    }
  });

  std::vector<double> waits;
  std::size_t taken = 0;
  while (SteadyClock::now() - start < run.length) {
    // The short timeout lets the loop see the end of the run even when no events arrive.
    auto event = events.recv_for(std::chrono::milliseconds(10));
    if (!event || event->kind != AppEvent::Kind::PeerFrame) continue;
    if (++taken % 512 == 0) {
      report.peak_heap_growth = std::max(report.peak_heap_growth, live_heap_bytes() - std::min(heap_start, live_heap_bytes()));
      report.peak_rss_growth = std::max(report.peak_rss_growth, flood_rss_bytes() - std::min(rss_start, flood_rss_bytes()));
    }
    if (event->peer.ruid == Bytes(32, kHonest) && event->data.size() == 8) {
      int64_t at = 0;
      std::memcpy(&at, event->data.data(), sizeof at);
      // Both ends read the same steady clock in one process, so the difference is a true wait;
      // dividing nanoseconds by 1e6 gives milliseconds.
      waits.push_back(static_cast<double>(flood_nanos(SteadyClock::now()) - at) / 1e6);
      continue;
    }
    ++report.flood_taken;
    flood_spin_for(run.cost_per_frame);
  }
  report.peak_heap_growth = std::max(report.peak_heap_growth, live_heap_bytes() - std::min(heap_start, live_heap_bytes()));
  report.peak_rss_growth = std::max(report.peak_rss_growth, flood_rss_bytes() - std::min(rss_start, flood_rss_bytes()));
  stop = true;
  // The core thread may be blocked in a send on a full socket, where it cannot see `stop`, so the
  // link is closed before the join.
  script.close();
  core.join();
  report.honest_sent = honest_sent;
  report.honest_taken = waits.size();
  report.flood_written = flood_written;
  // Every frame due a second before the end should have come; one that did
  // not counts as having waited the whole run.
  const auto due_count = static_cast<std::size_t>(std::max<int64_t>(0, (run.length - std::chrono::seconds(1)) / kHonestPeriod));
  while (waits.size() < due_count) waits.push_back(static_cast<double>(run.length.count()));
  // In a run of 4 s, (4000 - 1000) / 100 = 30 frames are expected. If 28 came, two waits of 4000
  // ms were added above and end up last, as the worst.
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    report.worst_honest_ms = waits.back();
    report.median_honest_ms = waits[waits.size() / 2];
  }
  return report;
}

}  // namespace velk::sdk::testing
