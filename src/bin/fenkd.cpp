// Entry point of fenkd. The node and its command-line client are not assembled yet.
#include <cstdio>

int main() {
  std::fprintf(stderr, "fenkd: the node is not built yet; only its libraries and their tests exist so far.\n");
  return 1;
}
