// The floor of a whole run: the same four command lines handed to system(),
// and nothing else.
#include "avrprobe.hpp"

#include <cstdlib>

int main() {
    std::system(rm_out_cmd);
    std::system(rm_err_cmd);
    std::system(probe_cmd);
    std::system(probe_cmd);
}
