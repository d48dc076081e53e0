// The option loop the command-line tools share.
#pragma once

#include <functional>
#include <string>

// Takes the argument after the current one as its value.
using ArgumentValue = std::function<std::string()>;

// Calls `handle(arg, value)` for argv[1] to argv[argc - 1] in turn; `value()`
// consumes the next argument as arg's value. With none left, value() calls
// `missing(arg)`, which must throw or exit.
void forEachArgument(int argc, char** argv, const std::function<void(const std::string& arg)>& missing,
                     const std::function<void(const std::string& arg, const ArgumentValue& value)>& handle);
