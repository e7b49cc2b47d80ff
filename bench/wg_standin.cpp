// A compiled stand-in for `wg show <if> [dump]`, so that a benchmark's floor is one process
// start like the real tool's, not a shell and its children. Answers for wg0 only; the dump is
// the file named by ZELTO_BENCH_WG_DUMP.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "show") != 0 || std::strcmp(argv[2], "wg0") != 0) return 1;
  if (argc < 4 || std::strcmp(argv[3], "dump") != 0) return 0;
  const char* path = std::getenv("ZELTO_BENCH_WG_DUMP");
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return 1;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) std::fwrite(buf, 1, n, stdout);
  std::fclose(f);
  return 0;
}
