// The Windows services that the library and its stand-ins use.
//
// On Windows this is <windows.h>. Elsewhere it declares the same names, types and constants, and
// src/platform/posix implements them with the same semantics (see the contract comment at each
// operation). Code above this layer includes only this header and never asks which one it got.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef void *HWND;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPSECURITY_ATTRIBUTES;

#define WINAPI
#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Last-error numbers (GetLastError).
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_LENGTH 24u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_MORE_DATA 234u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_OWNER 288u
#define ERROR_PARTIAL_COPY 299u
#define ERROR_INVALID_ADDRESS 487u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_FILE_CORRUPT 1392u

// OVERLAPPED.Internal while a request is pending.
#define STATUS_PENDING 0x103u

// Waits.
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_ABANDONED_0 0x80u
#define MAXIMUM_WAIT_OBJECTS 64u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// Access rights and flags. A handle keeps the rights it was opened with (generic rights mapped
// to the kind's own, as Windows maps them) and every service checks the right it needs:
// waiting needs SYNCHRONIZE, SetEvent/ResetEvent EVENT_MODIFY_STATE, a view FILE_MAP_READ or
// FILE_MAP_WRITE, ReadProcessMemory PROCESS_VM_READ, WriteProcessMemory PROCESS_VM_WRITE and
// PROCESS_VM_OPERATION; FALSE/NULL/WAIT_FAILED with 5 otherwise. Creating an object gives all
// of its rights; opening one with no rights at all is refused with 5.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define SYNCHRONIZE 0x00100000u
#define EVENT_QUERY_STATE 0x0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x1F0003u
#define MUTANT_QUERY_STATE 0x0001u
#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS 0x1F0001u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_FREE 0x10000u
#define MEM_PRIVATE 0x20000u
#define MEM_MAPPED 0x40000u
#define MEM_IMAGE 0x1000000u
#define SECTION_QUERY 0x0001u
#define SECTION_MAP_EXECUTE 0x0008u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0xF001Fu
#define PROCESS_VM_OPERATION 0x0008u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_VM_WRITE 0x0020u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define MB_OK 0x0u
#define MB_ICONERROR 0x10u
#define MB_ICONHAND 0x10u
#define MB_SYSTEMMODAL 0x1000u
#define MB_SETFOREGROUND 0x10000u

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;     // STATUS_PENDING while pending, then the final status (0 = success)
    ULONG_PTR InternalHigh; // bytes transferred
    DWORD Offset;           // board offset (ReadFile/WriteFile), low and high words
    DWORD OffsetHigh;
    HANDLE hEvent;          // manual-reset event, set when the request completes
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

// A recursive lock, as a Windows critical section is.
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

#ifdef __cplusplus
extern "C" {
#endif

// ---- Errors -------------------------------------------------------------------------------
// Per thread. Every failing service below sets it; services that succeed leave it alone unless
// Windows documents otherwise (CreateEventA/CreateMutexA/CreateFileMappingA set 183 or 0).
DWORD GetLastError(void);
void SetLastError(DWORD error);

// ---- Handles ------------------------------------------------------------------------------
// Handle values: as on Windows the two low bits are the caller's (tags); every service ignores
// them, so a valid handle with them set works as the handle itself and leaves the last error
// alone.
//
// Names live exactly as long as handles to them: the last CloseHandle of a named event, mutex or
// section, in whichever process, ends the name, even while views of the section are mapped (a
// view keeps the memory, not the name) or a wait on the object is going on. An Open* of the name
// then fails with 2 and a Create* makes a fresh object (last error 0). What cannot be matched: a
// process that ends without closing (killed, or exit() with handles open) cannot close anything
// here, as Windows closes a dead process's handles. Its share is then dropped by the next
// process that creates or opens the name, which finds the holder gone (pid not running, or
// running with another start time) - so callers see the same answers as on Windows, but the
// segment stays in /dev/shm until then or until the next process's sweep. A holder in another
// pid namespace cannot be seen as alive or dead and would keep the name.
//
// Closes any handle of this layer (event, mutex, mapping, device, process). FALSE with 6 for an
// unknown or invalid handle.
BOOL CloseHandle(HANDLE handle);

// ---- Critical sections (recursive, in-process) ---------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---- Events and mutexes --------------------------------------------------------------------
// Unnamed objects are private to the process; named ones are shared by every process of the same
// namespace (environment variable QELOEM_NAMESPACE). Create* of an existing name opens it and
// sets last error 183. Open* of a missing name returns NULL with 2; Open* with access 0 is refused
// with 5 (Windows refuses an empty access request; Wine 8 does not).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex); // FALSE with ERROR_NOT_OWNER when the caller does not own it
// WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED (mutex whose owning thread or process ended
// without releasing it; the caller now owns it) or WAIT_FAILED (last error set: 5 for a handle
// without SYNCHRONIZE, which section handles never have; 6 for one that cannot be waited on).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for any one of `count` (1 to MAXIMUM_WAIT_OBJECTS) objects and takes it as
// WaitForSingleObject would: WAIT_OBJECT_0 + i or WAIT_ABANDONED_0 + i for the lowest index i
// that is signalled (only that object is taken), WAIT_TIMEOUT, or WAIT_FAILED with 6 for an
// unknown handle. The first object wakes the caller at once, the others are noticed within 50 ms.
// wait_all is not offered: WAIT_FAILED with 87.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                             DWORD milliseconds);

// ---- Shared memory --------------------------------------------------------------------------
// file must be INVALID_HANDLE_VALUE (paging-file backed). Named sections are shared like events
// and live as long as their handles (see CloseHandle). protect PAGE_READONLY makes a section no
// view may write.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCSTR name);
// NULL with 2 when missing, 5 for access 0.
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// bytes 0 maps the whole section. FILE_MAP_WRITE (or FILE_MAP_ALL_ACCESS) maps read-write and
// needs a handle with FILE_MAP_WRITE; FILE_MAP_READ alone maps read-only and needs FILE_MAP_READ.
// NULL on failure (5 for more access than the handle has).
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);
// Unmaps the view containing address (its base or any address inside it); FALSE with 487 when
// address is in no view.
BOOL UnmapViewOfFile(LPCVOID address);
// Describes the memory at address; returns sizeof(*info), or 0 with 24 for a short length and 87
// for an address beyond the program's address space. A view: MEM_COMMIT, MEM_MAPPED, its
// protection, RegionSize from the address's page to the view's end. An address in no mapping (one
// just unmapped, say): MEM_FREE, PAGE_NOACCESS, RegionSize up to the next mapping. Other memory
// is read from the system's memory map: MEM_PRIVATE or MEM_IMAGE, AllocationBase where the
// system's mapping starts (Windows tells its allocations apart more finely than that map does).
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);

// ---- Devices --------------------------------------------------------------------------------
// name "\\.\NAME" reaches a device published by a DeviceServer (device_server.h) in the same
// namespace. INVALID_HANDLE_VALUE with 2 when none is published, 5 when it is open already (the
// driver's devices are exclusive), or the error the server refuses the open with (normally 5).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE template_file);
// With an OVERLAPPED: TRUE when the server completed the request at once (the answer is in out,
// *returned set); FALSE with 997 when it keeps the request pending - the in-place answer the
// server gave so far is already in out, ov->Internal is STATUS_PENDING and the final answer is
// copied into out when the server completes it (then Internal holds the final status and
// hEvent is set). FALSE with another error when the request could not be delivered.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov);
// Waits (wait TRUE) or tests (FALSE: 996 while pending) for ov's request. TRUE when it completed
// successfully; FALSE with 995 when it was cancelled (CancelIo, CloseHandle) or with another
// error when the server failed it or went away. Internal holds the final NTSTATUS, as on
// Windows (0, STATUS_CANCELLED, ...). For an OVERLAPPED no request of this handle uses, it goes
// by the OVERLAPPED alone, whatever the handle, as Windows does: Internal STATUS_PENDING waits on
// hEvent (the handle when hEvent is NULL), then *transferred = InternalHigh and the error for
// Internal's status.
BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);
// Ends every pending request of this handle with 995; after it returns no answer is written into
// the callers' buffers any more.
BOOL CancelIo(HANDLE device);
// Block transfers; the board offset is taken from ov->Offset/OffsetHigh. Same completion rules as
// DeviceIoControl.
BOOL ReadFile(HANDLE device, LPVOID buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE device, LPCVOID buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED ov);

// ---- Processes ------------------------------------------------------------------------------
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
BOOL ReadProcessMemory(HANDLE process, LPCVOID base, LPVOID buffer, SIZE_T size, SIZE_T *done);
BOOL WriteProcessMemory(HANDLE process, LPVOID base, LPCVOID buffer, SIZE_T size, SIZE_T *done);
DWORD GetCurrentProcessId(void);
DWORD GetCurrentThreadId(void);
void Sleep(DWORD milliseconds);

// ---- Diagnostics ----------------------------------------------------------------------------
// Appends the text to the file named by QELOEM_DEBUG_OUTPUT (nowhere when unset).
void OutputDebugStringA(LPCSTR text);
// Writes "title: text" to standard error and returns IDOK at once.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR title, UINT type);
// Windows' own format grammar, not printf's: %[-][#][0][width][.precision][h|l|w|I|I32|I64]type
// with types c C d i s S u x X p; 'l' is 32 bits, I and %p pointer sized (this build's pointers:
// %p prints 16 upper-case hex digits in a 64-bit build, as 64-bit Windows does, 8 in a 32-bit
// one; never 0x), no floating point. Wide strings and characters (%ls, %S, %lc, %C) are UTF-16
// (char16_t); a non-ASCII character of them prints as '?'. Output stops at 1023 characters and
// the terminator; the result is the count, or 1024 when the output filled the buffer.
int wsprintfA(LPSTR buffer, LPCSTR format, ...);
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args);

#define IDOK 1

#ifdef __cplusplus
}
#endif

#endif // _WIN32
