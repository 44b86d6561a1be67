// The cost of one reservation and one recorded outcome on a full standard ledger
// (2048 entries, 8 Mbit filter), beside the floor that the same bytes cost with plain
// POSIX calls (write a temporary file, fsync, rename, folder fsync) in the same folder,
// and the CPU work of each step of a save.

#include "ledger/CommandLedger.h"
#include "ledger/LedgerFile.h"
#include "ledger/LedgerStorage.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "ledger/TombstoneFile.h"
#include "support/Sha256.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <variant>
#include <vector>

namespace varnello {
namespace {

using Clock = std::chrono::steady_clock;

// Each timed benchmark runs exactly this many iterations. With 200 samples, the p99 below is the
// 198th smallest and the median the 100th.
constexpr int measuredOperations = 200;

// Throws std::system_error with the current errno and the call's name, so a failed step is never
// timed as a success.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

// A fresh folder from mkdtemp for each benchmark, removed with its contents on destruction;
// removal errors are ignored.
class BenchFolder {
public:
    BenchFolder() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable buffer;
        // afterwards it holds the created path.
        std::string pattern = "/tmp/varnello-ledger-bench-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// standardMaximumEntries entries with fresh random identifiers, all marked executed, so the ledger
// starts at its limit.
std::vector<CommandLedgerEntry> fullEntries() {
    std::vector<CommandLedgerEntry> entries;
    for (std::int64_t i = 0; i < CommandLedger::standardMaximumEntries; ++i) {
        entries.push_back({Uuid::random(), CommandLedgerState::executed});
    }
    return entries;
}

// A filter with the standard sizes that holds every entry's identifier.
TombstoneFilter filterOf(const std::vector<CommandLedgerEntry>& entries) {
    TombstoneFilter filter(CommandLedger::standardTombstoneBitCount,
                           CommandLedger::standardTombstoneHashCount,
                           CommandLedger::standardTombstoneMaximumInsertions);
    for (const auto& entry : entries) {
        filter.insert(entry.id);
    }
    return filter;
}

StoredLedgerPayload payloadOf(const std::vector<CommandLedgerEntry>& entries,
                              const TombstoneFilter& filter) {
    StoredLedgerPayload payload;
    // The tombstone file written from this payload is encoded with this same identifier.
    payload.ledgerID = Uuid::random();
    payload.entries = entries;
    // Set to the count of the filter built from the same entries, so the stored ledger and the
    // tombstone file describe one state.
    payload.minimumTombstoneInsertionCount = filter.insertionCount();
    return payload;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state after the write covers both a failed open and a failed write.
    check(static_cast<bool>(out), "write");
}

// A ledger holding 2048 entries, written directly rather than by 2048 reservations.
std::unique_ptr<CommandLedger> fullLedger(const std::filesystem::path& folder) {
    // Both files are written before the CommandLedger is constructed on them, with the same
    // standard limits they were built with.
    const auto entries = fullEntries();
    const TombstoneFilter filter = filterOf(entries);
    const StoredLedgerPayload payload = payloadOf(entries, filter);
    const auto tombstones = encodeTombstones(payload.ledgerID, filter);
    writeFile(folder / "command-ledger.tombstones-v1.bin",
              std::string(tombstones.begin(), tombstones.end()));
    writeFile(folder / "command-ledger.json", encodeStoredLedger(payload, ledgerChecksum(payload)));
    return std::make_unique<CommandLedger>(
        folder / "command-ledger.json", std::make_shared<PosixLedgerFileSystem>(),
        CommandLedger::standardMaximumEntries, CommandLedger::standardTombstoneBitCount,
        CommandLedger::standardTombstoneHashCount,
        CommandLedger::standardTombstoneMaximumInsertions);
}

// The least any durable replacement of a file of this size can cost here.
void plainReplace(const std::filesystem::path& folder, const char* name,
                  const std::vector<char>& bytes) {
    // The temporary is a hidden sibling in the same folder, so rename replaces the target within
    // one filesystem.
    const std::filesystem::path target = folder / name;
    const std::filesystem::path temporary = folder / (std::string(".") + name + ".tmp");
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(file >= 0, "open");
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes from the offset; a zero or
    // negative count throws.
    while (written < bytes.size()) {
        const ssize_t count = ::write(file, bytes.data() + written, bytes.size() - written);
        check(count > 0, "write");
        written += static_cast<std::size_t>(count);
    }
    // fsync before the rename makes the bytes durable; the folder fsync after it makes the rename
    // itself durable.
    check(::fsync(file) == 0, "fsync");
    check(::close(file) == 0, "close");
    check(::rename(temporary.c_str(), target.c_str()) == 0, "rename");
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(directory >= 0, "open folder");
    check(::fsync(directory) == 0, "fsync folder");
    ::close(directory);
}

// CPU time of this process, kernel work on its behalf included.
double cpuMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // Seconds and nanoseconds combine into microseconds; for example, 2 s and 500000 ns give
    // 2000500.
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

struct Percentiles {
    double median;
    double p99;
};

// Nearest-rank on a sorted copy: rank is ceil(fraction·n), clamped to at least 1. For n = 200, the
// median is the 100th value and the p99 the 198th; for n = 1, both are the only value.
Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        const auto rank = static_cast<std::size_t>(std::ceil(fraction * samples.size()));
        return samples[std::max<std::size_t>(rank, 1) - 1];
    };
    return {at(0.5), at(0.99)};
}

// Each operation and its floor alternate, so both see the same disk conditions.
void report(benchmark::State& state, const std::vector<double>& operation,
            const std::vector<double>& floor, double operationCpu, double floorCpu) {
    // The CPU counters are means per iteration; the time counters come from the per-iteration wall
    // samples.
    state.counters["cpu_us"] = operationCpu / static_cast<double>(operation.size());
    state.counters["floor_cpu_us"] = floorCpu / static_cast<double>(floor.size());
    const Percentiles op = percentiles(operation);
    const Percentiles base = percentiles(floor);
    state.counters["median_us"] = op.median;
    state.counters["p99_us"] = op.p99;
    state.counters["floor_median_us"] = base.median;
    state.counters["floor_p99_us"] = base.p99;
    // Ratios above 1 mean the ledger step took longer than the plain POSIX floor on the same byte
    // counts.
    state.counters["ratio_median"] = op.median / base.median;
    state.counters["ratio_p99"] = op.p99 / base.p99;
}

void BM_Reserve(benchmark::State& state) {
    BenchFolder folder;
    auto ledger = fullLedger(folder.path());
    // The floor files match the ledger's current file sizes and are filled with a fixed byte, so
    // the floor writes as many bytes as the ledger holds.
    const std::vector<char> tombstoneBytes(std::filesystem::file_size(ledger->tombstoneFileURL()),
                                           't');
    const std::vector<char> ledgerBytes(std::filesystem::file_size(ledger->fileURL()), 'l');
    std::vector<double> operation;
    std::vector<double> floor;
    double operationCpu = 0;
    double floorCpu = 0;
    for (auto _ : state) {
        // A fresh random identifier each time, so every reservation is of an unknown identifier; a
        // known answer stops the run below.
        const Uuid id = Uuid::random();
        // The CPU clock is read outside the wall-clock pair, so the wall time covers reserve
        // alone.
        const double cpuStart = cpuMicroseconds();
        const auto start = Clock::now();
        const auto answer = ledger->reserve(id);
        const auto end = Clock::now();
        const double cpuEnd = cpuMicroseconds();
        if (answer) {
            state.SkipWithError("a random identifier was answered as known");
            break;
        }
        const auto floorStart = Clock::now();
        plainReplace(folder.path(), "floor-tombstones.bin", tombstoneBytes);
        plainReplace(folder.path(), "floor-ledger.json", ledgerBytes);
        const auto floorEnd = Clock::now();
        operationCpu += cpuEnd - cpuStart;
        // Floor CPU runs from cpuEnd to now, so it also includes the clock reads between the two
        // measurements.
        floorCpu += cpuMicroseconds() - cpuEnd;
        operation.push_back(microseconds(end - start));
        floor.push_back(microseconds(floorEnd - floorStart));
        // With UseManualTime, only the reserve's wall time is reported as the iteration time; the
        // floor writes are left out.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // SkipWithError can break out before any sample is taken, and percentiles needs at least one.
    if (!operation.empty()) {
        report(state, operation, floor, operationCpu, floorCpu);
    }
}
BENCHMARK(BM_Reserve)
    ->Iterations(measuredOperations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Record(benchmark::State& state) {
    BenchFolder folder;
    auto ledger = fullLedger(folder.path());
    // The middle entry of the 2048, recorded again on every iteration.
    const Uuid id = ledger->orderedEntries()[1024].id;
    const std::vector<char> ledgerBytes(std::filesystem::file_size(ledger->fileURL()), 'l');
    std::vector<double> operation;
    std::vector<double> floor;
    double operationCpu = 0;
    double floorCpu = 0;
    bool executed = false;
    for (auto _ : state) {
        // Alternates the recorded state: the first iteration records executed, the second failed,
        // and so on.
        executed = !executed;
        const double cpuStart = cpuMicroseconds();
        const auto start = Clock::now();
        ledger->record(id, executed ? CommandLedgerState::executed : CommandLedgerState::failed);
        const auto end = Clock::now();
        const double cpuEnd = cpuMicroseconds();
        // The floor replaces only the ledger file, since a recorded outcome is set against one
        // file's save.
        plainReplace(folder.path(), "floor-ledger.json", ledgerBytes);
        const auto floorEnd = Clock::now();
        operationCpu += cpuEnd - cpuStart;
        floorCpu += cpuMicroseconds() - cpuEnd;
        operation.push_back(microseconds(end - start));
        // This floor starts at end, so its wall time includes the CPU clock read in between.
        floor.push_back(microseconds(floorEnd - end));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    report(state, operation, floor, operationCpu, floorCpu);
}
BENCHMARK(BM_Record)
    ->Iterations(measuredOperations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// This thread's CPU time, kernel work on its behalf included.
double threadCpuMicroseconds() {
    // Counts only this thread, unlike cpuMicroseconds, which covers the whole process.
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The CPU time of one batch of one command on the ledger (its reservation and its
// recorded outcome) beside the CPU time of the acknowledgement floor that the load
// report measures on the same bytes (the tombstone file's digest and save, two
// checksums, encodings and saves of the ledger file): what the ledger spends beyond
// what the stored format asks for.
void BM_CpuBatchBeyondTheFloor(benchmark::State& state) {
    BenchFolder folder;
    auto ledger = fullLedger(folder.path());
    PosixLedgerFileSystem fileSystem;
    const std::vector<std::uint8_t> tombstoneBytes =
        fileSystem.readFile(ledger->tombstoneFileURL());
    // Decoded once, outside the loop; std::get throws if the file did not decode to a
    // StoredLedger. The payload is re-encoded on each iteration for the floor.
    const auto stored = std::get<StoredLedger>(decodeLedgerFile(
        fileSystem.readFile(ledger->fileURL()), CommandLedger::standardMaximumEntries));
    double batchCpu = 0;
    double floorCpu = 0;
    std::int64_t batches = 0;
    for (auto _ : state) {
        const Uuid id = Uuid::random();
        const double start = threadCpuMicroseconds();
        // One identifier reserved as a batch of one, then its outcome recorded; both are timed
        // together as the batch.
        ledger->reserveAll(std::span(&id, 1));
        const CommandLedgerEntry outcome{id, CommandLedgerState::executed};
        ledger->recordAll(std::span(&outcome, 1));
        const double middle = threadCpuMicroseconds();
        // The digest covers all but the last 32 bytes of the tombstone file; DoNotOptimize keeps
        // the unused result from being removed.
        benchmark::DoNotOptimize(
            sha256(std::span(tombstoneBytes).first(tombstoneBytes.size() - 32)));
        writeAtomically(fileSystem, tombstoneBytes, folder.path() / "floor.bin");
        // Twice, each time recomputing the checksum and encoding the text before saving, so both
        // steps count in the floor.
        for (int save = 0; save < 2; ++save) {
            const std::string text =
                encodeStoredLedger(stored.payload, ledgerChecksum(stored.payload));
            writeAtomically(
                fileSystem,
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                folder.path() / "floor.json");
        }
        const double end = threadCpuMicroseconds();
        batchCpu += middle - start;
        floorCpu += end - middle;
        ++batches;
    }
    state.counters["batch_cpu_us"] = batchCpu / static_cast<double>(batches);
    state.counters["floor_cpu_us"] = floorCpu / static_cast<double>(batches);
    // Negative when the ledger's batch takes less CPU than the floor.
    state.counters["beyond_us"] = (batchCpu - floorCpu) / static_cast<double>(batches);
}
BENCHMARK(BM_CpuBatchBeyondTheFloor)->Iterations(measuredOperations)->Unit(benchmark::kMillisecond);

// The CPU steps of a save, one by one.

void BM_CpuFilterCopy(benchmark::State& state) {
    // A full filter is copied on each iteration; passing the bits to DoNotOptimize keeps the copy
    // from being elided.
    const TombstoneFilter filter = filterOf(fullEntries());
    for (auto _ : state) {
        TombstoneFilter copy = filter;
        benchmark::DoNotOptimize(copy.bits().data());
    }
}
BENCHMARK(BM_CpuFilterCopy)->Unit(benchmark::kMicrosecond);

void BM_CpuFilterInsert(benchmark::State& state) {
    TombstoneFilter filter = filterOf(fullEntries());
    // Identifiers are generated before the loop so generation stays out of the timing; at 50000
    // iterations over 100000 of them, none repeats.
    std::vector<Uuid> ids(100'000);
    std::generate(ids.begin(), ids.end(), Uuid::random);
    std::size_t next = 0;
    for (auto _ : state) {
        // The filter keeps growing across iterations, so later inserts run on a filter fuller than
        // the standard full ledger's.
        filter.insert(ids[next++ % ids.size()]);
    }
}
BENCHMARK(BM_CpuFilterInsert)->Iterations(50'000)->Unit(benchmark::kMicrosecond);

void BM_CpuSha256OfTombstoneFile(benchmark::State& state) {
    // A body of the standard bit count's bytes plus 84, filled with a constant byte, since only
    // its size matters to the digest.
    const std::vector<std::uint8_t> body(
        static_cast<std::size_t>(CommandLedger::standardTombstoneBitCount / 8) + 84, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256(std::span<const std::uint8_t>(body)));
    }
}
BENCHMARK(BM_CpuSha256OfTombstoneFile)->Unit(benchmark::kMicrosecond);

void BM_CpuTombstoneFileEncoding(benchmark::State& state) {
    const TombstoneFilter filter = filterOf(fullEntries());
    const Uuid ledgerID = Uuid::random();
    for (auto _ : state) {
        // Encodes the whole tombstone file from the full filter on each iteration.
        benchmark::DoNotOptimize(encodeTombstones(ledgerID, filter));
    }
}
BENCHMARK(BM_CpuTombstoneFileEncoding)->Unit(benchmark::kMicrosecond);

void BM_CpuLedgerCanonicalText(benchmark::State& state) {
    const auto entries = fullEntries();
    const StoredLedgerPayload payload = payloadOf(entries, filterOf(entries));
    for (auto _ : state) {
        // Builds the canonical text of a full payload, the input that a checksum is computed over.
        benchmark::DoNotOptimize(canonicalLedgerPayloadText(payload));
    }
}
BENCHMARK(BM_CpuLedgerCanonicalText)->Unit(benchmark::kMicrosecond);

void BM_CpuLedgerChecksum(benchmark::State& state) {
    const auto entries = fullEntries();
    const StoredLedgerPayload payload = payloadOf(entries, filterOf(entries));
    for (auto _ : state) {
        // The full checksum of a 2048-entry payload, text building included.
        benchmark::DoNotOptimize(ledgerChecksum(payload));
    }
}
BENCHMARK(BM_CpuLedgerChecksum)->Unit(benchmark::kMicrosecond);

void BM_CpuLedgerFileText(benchmark::State& state) {
    const auto entries = fullEntries();
    const StoredLedgerPayload payload = payloadOf(entries, filterOf(entries));
    const std::string checksum = ledgerChecksum(payload);
    for (auto _ : state) {
        // Encodes the file text only; the checksum is computed once, before the loop.
        benchmark::DoNotOptimize(encodeStoredLedger(payload, checksum));
    }
}
BENCHMARK(BM_CpuLedgerFileText)->Unit(benchmark::kMicrosecond);

void BM_CpuEntryListCopy(benchmark::State& state) {
    const auto entries = fullEntries();
    for (auto _ : state) {
        // Copies all 2048 entries on each iteration; DoNotOptimize on the data keeps the copy.
        std::vector<CommandLedgerEntry> copy = entries;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CpuEntryListCopy)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace varnello
