// A seam of the Win32 back end for its tests.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace torvane {

// The call that opens a COM port (CreateFileW). A test puts a recorder in
// front of it to see what the open asks for, since Wine does not enforce the
// exclusive share mode on a serial port.
using CreateFileWFn = HANDLE(WINAPI *)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
extern CreateFileWFn win32_create_file;

} // namespace torvane
