// Add with ten registered secrets and a 200-character text, log file open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "journal/journal.hpp"

static void BM_JournalAdd(benchmark::State& state) {
  // The process id keeps concurrent runs on separate files; the file is removed after the run.
  auto path = std::filesystem::temp_directory_path() / ("quarn-bench-" + std::to_string(::getpid()) + ".log");
  journal::Journal j;
  for (int i = 0; i < 10; i++) j.AddSecret("secret-value-number-" + std::to_string(i));
  if (!j.OpenFile(path.string())) state.SkipWithError("cannot open log file");
  std::string text = "Подключение к серверу 203.0.113.7 через VLESS + REALITY: ";
  while (text.size() < 200) text += "status ok, latency 42 ms; ";
  // The cut falls inside the ASCII padding, so no two-byte Cyrillic character of the prefix is
  // split; the size counts bytes.
  text.resize(200);
  for (auto _ : state) j.Add(journal::kInfo, "APP", "%s", text);
  state.SetItemsProcessed(state.iterations());
  (void)j.Close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_JournalAdd);
BENCHMARK_MAIN();
