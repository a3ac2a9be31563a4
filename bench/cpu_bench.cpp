// What the driver's own code costs, without the line: the block check
// character, the address parser, a single read, a read of 127 parameters and
// a bit write through VpiMain over the serial line in fixed memory, whose
// sleeps only move its clock; and the simulator's engine answering a read
// request. Each reports its time per operation and, as the counter
// allocs/op, the heap allocations it made (operator new, malloc, calloc and
// realloc of the whole process, counted while the timed loop runs).
//
// Built without sanitizers only: they bring allocators of their own.

#include <benchmark/benchmark.h>
#include <kyrpro/kyrpro.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "link/link.h"
#include "lorvant/records.h"
#include "mokta/sim/engine.h"
#include "mokta/sim/plant.h"
#include "support/memory_line.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};

// Out of line, so that the compiler does not pair an inlined operator new
// with free.
[[gnu::noinline]] void Release(void* pointer) {
  std::free(pointer);
}

void Count() {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// NOLINTBEGIN: the allocation functions of the process, replaced to count.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}
}

void* operator new(std::size_t size) {
  Count();
  if (void* pointer = __libc_malloc(size == 0 ? 1 : size)) {
    return pointer;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* pointer) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer) noexcept {
  Release(pointer);
}
void operator delete(void* pointer, std::size_t /*size*/) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer, std::size_t /*size*/) noexcept {
  Release(pointer);
}
// NOLINTEND

namespace lorvant {
namespace {

// Counts the allocations of the timed loop that holds it and reports them per
// iteration.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state) {
    allocations = 0;
    counting = true;
  }
  ~AllocationCounter() {
    counting = false;
    state_.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load()),
                                                      benchmark::Counter::kAvgIterations);
  }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  AllocationCounter(AllocationCounter&&) = delete;
  AllocationCounter& operator=(AllocationCounter&&) = delete;

 private:
  benchmark::State& state_;
};

void Ignore(void* /*context*/, int /*level*/, const char* /*message*/) {}

// ---- Replies as an instrument sends them -----------------------------------------

std::vector<uint8_t> Block(int firstPno, int count, bool last) {
  std::vector<uint8_t> block{link::kStx};
  for (int i = 0; i < count; ++i) {
    const auto value = static_cast<uint16_t>((firstPno + i) * 100);
    block.insert(block.end(), {static_cast<uint8_t>(0x80 | (firstPno + i)),
                               static_cast<uint8_t>(0x80 | (value >> 14)),
                               static_cast<uint8_t>(0x80 | ((value >> 7) & 0x7F)),
                               static_cast<uint8_t>(0x80 | (value & 0x7F))});
  }
  block.push_back(last ? link::kEtx : link::kEtb);
  block.push_back(link::ComputeBcc(std::span(block).subspan(1)));
  return block;
}

// The replies to a read of count parameters from pno 0: blocks of eight.
std::vector<std::vector<uint8_t>> BlockReplies(int count) {
  std::vector<std::vector<uint8_t>> replies;
  for (int first = 0; first < count; first += 8) {
    const int size = count - first < 8 ? count - first : 8;
    replies.push_back(Block(first, size, first + size == count));
  }
  return replies;
}

// A channel on the memory line and one gate of instrument 01 on it.
class Channel {
 public:
  Channel() {
    KyrSetLogSink(Ignore, nullptr);
    channel_.portHandle = testing::MemoryLine::Port();
    channel_.ifg = 12;  // the default gap: slept on the memory line's clock only
    gate_.gateName = "bench";
    gate_.address = GateAddress{0x01, 0, 0, -1, 16};
    gate_.valueCount = 1;
    gate_.valueBuffer = values_.data();
  }
  ~Channel() { KyrSetLogSink(nullptr, nullptr); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&&) = delete;
  Channel& operator=(Channel&&) = delete;

  GateRecord& Gate() { return gate_; }

  // One request over a fresh line that answers with the script.
  int32_t Run(uint32_t code, std::span<const uint8_t> script) {
    const testing::MemoryLine line(script);
    VpiRequest request{&channel_, code, 0, 0, &gate_};
    return VpiMain(&request);
  }

 private:
  ChannelContext channel_{};
  GateRecord gate_{};
  std::array<uint16_t, 128> values_{};
};

// Runs one request per iteration and fails the benchmark when it does not
// succeed.
void RunRequests(benchmark::State& state, Channel& channel, uint32_t code,
                 const std::vector<uint8_t>& script) {
  const AllocationCounter counter(state);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable
    const int32_t result = channel.Run(code, script);
    if (result != 0) {
      state.SkipWithError("the request failed");
      break;
    }
  }
}

// ---- The benchmarks --------------------------------------------------------------

// The BCC of a full reply block: eight elements and the end character.
void Bcc(benchmark::State& state) {
  const std::vector<uint8_t> block = Block(0, 8, true);
  const std::span<const uint8_t> range = std::span(block).subspan(1, block.size() - 2);
  const AllocationCounter counter(state);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable
    benchmark::DoNotOptimize(range.data());
    benchmark::DoNotOptimize(link::ComputeBcc(range));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * range.size()));
}
BENCHMARK(Bcc);

// The single and the block address parser through VpiMain.
void AddressParser(benchmark::State& state) {
  const bool block = state.range(0) != 0;
  KyrSetLogSink(Ignore, nullptr);
  ChannelContext channel{};
  std::array<char, 8> text{"01002"};
  GateParseRecord record{text.data(), 0, 0, block ? 64 : 0, {}};
  VpiRequest request{&channel,
                     block ? LORVANT_FC_BLOCK_ADDRESS_PARSER : LORVANT_FC_SINGLE_ADDRESS_PARSER, 0,
                     0, &record};
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable
      if (VpiMain(&request) != 0) {
        state.SkipWithError("the address was refused");
        break;
      }
      benchmark::DoNotOptimize(record.address);
    }
  }
  KyrSetLogSink(nullptr, nullptr);
}
BENCHMARK(AddressParser)->ArgName("block")->Arg(0)->Arg(1);

// A single read: one request, one reply block.
void SingleRead(benchmark::State& state) {
  Channel channel;
  const std::vector<uint8_t> script = testing::MemoryLine::Script({Block(0, 1, true)});
  RunRequests(state, channel, LORVANT_FC_SINGLE_READ, script);
}
BENCHMARK(SingleRead);

// A read of 127 parameters: sixteen blocks, each but the last acknowledged.
void BlockRead127(benchmark::State& state) {
  Channel channel;
  channel.Gate().valueCount = 127;
  const std::vector<uint8_t> script = testing::MemoryLine::Script(BlockReplies(127));
  RunRequests(state, channel, LORVANT_FC_BLOCK_READ, script);
}
BENCHMARK(BlockRead127);

// A bit write: the read of the parameter, then the write frame and its ACK.
void BitWrite(benchmark::State& state) {
  Channel channel;
  channel.Gate().address.pno = 5;
  channel.Gate().address.bitNumber = 4;
  channel.Gate().valueBuffer[1] = 1;
  const std::vector<uint8_t> script =
      testing::MemoryLine::Script({Block(5, 1, true), {link::kAck}});
  RunRequests(state, channel, LORVANT_FC_SINGLE_WRITE, script);
}
BENCHMARK(BitWrite);

// The simulator's engine answering a read request of one parameter or of a
// block of eight (its first reply block) on the built-in plant.
void EngineAnswer(benchmark::State& state) {
  const auto count = static_cast<uint8_t>(state.range(0));
  mokta::sim::Engine engine(mokta::sim::DefaultPlant());
  std::vector<uint8_t> request{link::kEot, 0x81, 0x80};
  if (count > 1) {
    request.push_back(static_cast<uint8_t>(0x80 | count));
  }
  request.push_back(link::ComputeBcc(std::span(request).subspan(1)));
  request.push_back(link::kEnq);
  mokta::sim::Seconds now{};
  const AllocationCounter counter(state);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable
    now += std::chrono::milliseconds(30);
    mokta::sim::Output out = engine.Receive(request, now);
    if (out.bytes.empty() || out.bytes.front() != link::kStx) {
      state.SkipWithError("the engine did not answer with a block");
      break;
    }
    benchmark::DoNotOptimize(out.bytes.data());
  }
}
BENCHMARK(EngineAnswer)->ArgName("count")->Arg(1)->Arg(8);

}  // namespace
}  // namespace lorvant

BENCHMARK_MAIN();
