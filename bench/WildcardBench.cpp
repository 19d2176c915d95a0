// The kit's wildcard matcher beside POSIX fnmatch on path patterns. The kit's paths use
// backslashes and its single star stops at one; fnmatch gets the same paths with slashes and
// FNM_PATHNAME, which gives its star the same limit ("**" has no such limit, so it is measured
// against a plain fnmatch star).
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "cx/UTF8Wildcard.h"

namespace {

// Times two wildcard matchers over the same grid of paths and patterns, once with exact case and
// once ignoring case. Each benchmark goes through Measure, which builds the corpus, runs both
// matchers once to see that their match totals agree, and only then times the one it was given.
// The path and pattern tables are shared, so an entry changed here affects all four benchmarks.
const char* const kPaths[] = {
    "C:\\Windows\\System32\\kernel32.dll",
    "C:\\Windows\\System32\\drivers\\etc\\hosts",
    "C:\\Program Files\\Quorvant\\Agent\\bin\\agent.exe",
    "C:\\Users\\alice\\AppData\\Local\\Temp\\setup_1234.tmp",
    "C:\\Users\\bob\\Documents\\Reports\\2023\\q4-summary.docx",
    "D:\\build\\out\\release\\obj\\src\\module\\unit_test_main.obj",
    "C:\\Windows\\SysWOW64\\msvcrt.dll",
    "C:\\ProgramData\\Quorvant\\logs\\zsdk.log",
};

// Both spellings must accept the same paths, since a differing match total makes Measure skip the
// benchmark.
struct PatternPair {
  const char* kit;
  const char* posix;
  bool crossesSeparators;  // "**" in the kit's form
};

const PatternPair kPatterns[] = {
    {"C:\\Windows\\System32\\*.dll", "C:/Windows/System32/*.dll", false},
    {"C:\\Windows\\*\\*.dll", "C:/Windows/*/*.dll", false},
    {"C:\\Users\\*\\AppData\\Local\\Temp\\*.tmp", "C:/Users/*/AppData/Local/Temp/*.tmp", false},
    {"?:\\Program Files\\*\\*\\bin\\*.exe", "?:/Program Files/*/*/bin/*.exe", false},
    {"C:\\ProgramData\\Quorvant\\logs\\zsdk.???", "C:/ProgramData/Quorvant/logs/zsdk.???", false},
    {"D:\\build\\*\\release\\*", "D:/build/*/release/*", false},
    {"C:\\Users\\**.docx", "C:/Users/*.docx", true},
    {"**\\unit_test_*.obj", "*/unit_test_*.obj", true},
};

struct Corpus {
  std::vector<std::string> kitPaths;
  std::vector<std::string> posixPaths;
};

// The same paths in both notations, and the folded-case variants for the case-blind runs.
Corpus MakeCorpus(bool upper) {
  Corpus corpus;
  for (const char* path : kPaths) {
    std::string kit = path;
    if (upper) {
      for (char& ch : kit) {
        ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 0x20) : ch;
      }
    }
    // Copied after the upper-casing, so both notations carry the same letters and differ only in
    // their separators.
    std::string posix = kit;
    for (char& ch : posix) {
      ch = ch == '\\' ? '/' : ch;
    }
    corpus.kitPaths.push_back(kit);
    corpus.posixPaths.push_back(posix);
  }
  return corpus;
}

int RunKit(const Corpus& corpus, bool ignoreCase) {
  int matches = 0;
  for (const PatternPair& pattern : kPatterns) {
    const std::string_view p = pattern.kit;
    for (const std::string& path : corpus.kitPaths) {
      matches += Z::Str::UTF8WildcardMatch(path.data(), path.data() + path.size(), p.data(),
                                           p.data() + p.size(), ignoreCase);
    }
  }
  return matches;
}

int RunPosix(const Corpus& corpus, bool ignoreCase) {
  int matches = 0;
  for (const PatternPair& pattern : kPatterns) {
    const int flags = (pattern.crossesSeparators ? 0 : FNM_PATHNAME) | FNM_NOESCAPE |
                      (ignoreCase ? FNM_CASEFOLD : 0);
    for (const std::string& path : corpus.posixPaths) {
      // fnmatch returns 0 for a match, so the comparison adds 1 for a match and 0 for any other
      // result.
      matches += fnmatch(pattern.posix, path.c_str(), flags) == 0;
    }
  }
  return matches;
}

// 8 paths times 8 patterns give 64 match tests per pass.
constexpr int64_t kPairs =
    static_cast<int64_t>(std::size(kPaths)) * static_cast<int64_t>(std::size(kPatterns));

template <int (*Run)(const Corpus&, bool)>
void Measure(benchmark::State& state, bool ignoreCase) {
  // Built before the timed loop, so string building is not measured.
  const Corpus corpus = MakeCorpus(ignoreCase);
  if (RunKit(corpus, ignoreCase) != RunPosix(corpus, ignoreCase)) {
    state.SkipWithError("the kit and fnmatch disagree on the corpus");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(Run(corpus, ignoreCase));
  }
  // Counts single match tests, not passes: 1000 iterations report 64000 items.
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_KitWildcard(benchmark::State& state) { Measure<RunKit>(state, false); }
void BM_Fnmatch(benchmark::State& state) { Measure<RunPosix>(state, false); }
// Here the paths are upper-cased but the patterns are not, so "C:\WINDOWS\SYSTEM32\KERNEL32.DLL"
// matches "C:\Windows\System32\*.dll" only by folding case.
void BM_KitWildcardIgnoreCase(benchmark::State& state) { Measure<RunKit>(state, true); }
void BM_FnmatchCaseFold(benchmark::State& state) { Measure<RunPosix>(state, true); }

BENCHMARK(BM_KitWildcard);
BENCHMARK(BM_Fnmatch);
BENCHMARK(BM_KitWildcardIgnoreCase);
BENCHMARK(BM_FnmatchCaseFold);

}  // namespace

BENCHMARK_MAIN();
