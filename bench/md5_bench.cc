// Our MD5 against OpenSSL's over the same 64 MiB buffer in the same run,
// fed in the 128 KiB steps the package validation uses. A summary with both
// throughputs and the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_report.h"
#include "md5/md5.h"

namespace {

// 64 MiB is 1 << 26 = 67,108,864 bytes.
constexpr size_t kBufferSize = size_t{64} << 20;
// The step divides the buffer exactly (67,108,864 / 131,072 = 512 steps), so the update loops
// below never need a short last step and never read past the end.
constexpr size_t kStep = 128 * 1024;

const std::vector<unsigned char>& Buffer() {
  // Built once, on the first call, which comes before any timed loop; the fixed seed gives both
  // benchmarks the same bytes in every run.
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> bytes(kBufferSize);
    std::mt19937 random(1321);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    return bytes;
  }();
  return buffer;
}

void BM_OurMd5(benchmark::State& state) {
  const auto& buffer = Buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    md5::MD5_CTX context;
    md5::MD5_Init(&context);
    for (size_t offset = 0; offset < buffer.size(); offset += kStep)
      md5::MD5_Update(&context, buffer.data() + offset, kStep);
    md5::MD5_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  // Each iteration hashes the whole buffer, so bytes = iterations × 67,108,864; this yields the
  // bytes_per_second counter that Summary reads.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void BM_OpenSslMd5(benchmark::State& state) {
  const auto& buffer = Buffer();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One context serves every iteration: EVP_DigestInit_ex resets it each time, keeping the
  // allocation out of the timed loop.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (size_t offset = 0; offset < buffer.size(); offset += kStep)
      EVP_DigestUpdate(context, buffer.data() + offset, kStep);
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OurMd5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The two throughputs and their ratio, after the console table.
void Summary(const Orrery::Bench::Figures& figures) {
  const double ours = figures.Counter("BM_OurMd5", "bytes_per_second");
  const double reference = figures.Counter("BM_OpenSslMd5", "bytes_per_second");
  // If either figure is zero, nothing is printed, which also keeps the ratio from dividing by
  // zero.
  if (ours == 0 || reference == 0) return;
  std::printf("\nMD5 over the same 64 MiB buffer (same run)\n");
  std::printf("  ours %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %.3f\n", ours / 1e6, reference / 1e6,
              ours / reference);
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
