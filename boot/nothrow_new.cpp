// The boot manager's heap buffers are all allocated with new (std::nothrow)
// and checked for nullptr. libstdc++'s nothrow operator new[] calls the
// throwing one inside a try block, which would link the C++ exception
// machinery, its unwinder and the demangling terminate handler into the
// program (over 100 KiB on the switch) for a case that never throws. These
// replacements ask malloc directly, as libstdc++'s operator new does, so
// its operator delete (free) releases their memory.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
