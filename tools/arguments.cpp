// The option loop the command-line tools share.
#include "tools/arguments.h"

#include <stdexcept>

// Walks argv with one index shared by the loop and the value callback, so an argument taken as a
// value is not handled again as an option.
void forEachArgument(int argc, char** argv, const std::function<void(const std::string& arg)>& missing,
                     const std::function<void(const std::string& arg, const ArgumentValue& value)>& handle)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const ArgumentValue value = [&]() -> std::string {
            if (i + 1 >= argc) {
                missing(arg);
                throw std::logic_error(arg + " needs a value");
            }
            // For "-p 80" this moves i onto "80", and the loop's ++i then passes it.
            return argv[++i];
        };
        handle(arg, value);
    }
}
