// Runs the scan over texts read from stdin, each as "<size>\n<bytes>", and prints per text the
// number of chunks the nested object's members were scanned in, then "-" for a refused text, or
// the nested member's index (-1 when absent) followed by the nested object's members as
// "<key begin> <key end> <value begin> <value end>" (nothing when that is no object). The
// arguments, when given, are the least chunk size and the most chunks of the split scan.
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "codec/canonical.hpp"

namespace {

// How many more threads may be started, as on a system short of them.
unsigned long threads_left = std::numeric_limits<unsigned long>::max();

// The scan waits for the end of the threads it starts: they may run detached.
bool start_thread(void (*run)(void *), void *argument) {
  if (threads_left == 0) {
    return false;
  }
  --threads_left;
  try {
    std::thread(run, argument).detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

}  // namespace

int main(int argc, char **argv) {
  unsigned chunks = 0;
  marks::ScanSplit split;
  split.start_thread = start_thread;
  split.chunks_scanned = &chunks;
  if (argc >= 3) {
    split.least_chunk = std::strtoull(argv[1], nullptr, 10);
    split.most_chunks = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  }
  if (argc >= 4) {
    threads_left = std::strtoul(argv[3], nullptr, 10);
  }
  std::size_t size;
  while (std::cin >> size) {
    std::cin.get();
    std::string text(size, '\0');
    std::cin.read(text.data(), static_cast<std::streamsize>(size));
    // No recursion limit here: only the scan's own nesting bound applies.
    std::optional<marks::CanonicalText> found =
        marks::scan_canonical(text, "frames", std::numeric_limits<int>::max(), split);
    std::cout << chunks << ' ';
    if (!found) {
      std::cout << "-\n";
      continue;
    }
    std::cout << (found->nested_member ? static_cast<long>(*found->nested_member) : -1L);
    if (found->nested) {
      for (const marks::MemberSpan &member : found->nested->members) {
        std::cout << ' ' << member.key.begin << ' ' << member.key.end << ' ' << member.value.begin << ' '
                  << member.value.end;
      }
    }
    std::cout << '\n';
  }
}
