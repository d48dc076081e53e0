// The operating system's handles for sockets and files, as the socket layer and OpenFile hold them.
#pragma once

#include <cstdint>

#ifdef _WIN32
using NativeSocket = std::uintptr_t; // a Winsock SOCKET
using NativeFile = void*;            // a HANDLE
inline constexpr NativeSocket kNoSocket = ~NativeSocket(0); // INVALID_SOCKET
inline constexpr NativeFile kNoFile = nullptr;
#else
using NativeSocket = int; // a file descriptor
using NativeFile = int;
inline constexpr NativeSocket kNoSocket = -1;
inline constexpr NativeFile kNoFile = -1;
#endif
