// velmora-reg: the `reg` stand-in the association code runs as a child
// process. Prints what `reg` prints and exits non-zero on failure.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/reg_store.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    velmora::RegCommandResult result = velmora::run_reg_command(args, velmora::reg_store_path());
    std::fwrite(result.standard_output.data(), 1, result.standard_output.size(), stdout);
    std::fwrite(result.standard_error.data(), 1, result.standard_error.size(), stderr);
    return result.exit_code;
}
