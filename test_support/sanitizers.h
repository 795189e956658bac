#pragma once

// Sanitized builds reserve terabytes of address space for their shadow and
// hand out memory through allocators of their own: a test that holds the
// process to an address-space limit, counts the allocator's blocks or
// builds gigabytes of records cannot run as it does in a plain build.
namespace test_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace test_support
