/*
 * Builds the context, printing its error with exit status 1 when that fails, then hands the
 * arguments after the program name to run.
 */
#include <cstdio>

#include "tool/tool.h"

int main(int argc, char** argv) {
  auto context = orvolan::tool::currentContext();
  if (!context) {
    std::fprintf(stderr, "orvolan: %s\n", context.error().c_str());
    return 1;
  }
  return orvolan::tool::run(std::vector<std::string>(argv + 1, argv + argc), *context, stdout, stderr);
}
