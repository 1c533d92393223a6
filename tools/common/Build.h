// What kind of build this is. The AddressSanitizer build keeps shadow
// memory where the plain build is free to map, so a few checks and
// messages differ between the two.
//
//   if (host::kAddressSanitizerBuild) ...
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ADDRESS_SANITIZER_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(HOST_ADDRESS_SANITIZER_BUILD)
#define HOST_ADDRESS_SANITIZER_BUILD 1
#endif

namespace host {

#ifdef HOST_ADDRESS_SANITIZER_BUILD
inline constexpr bool kAddressSanitizerBuild = true;
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif

} // namespace host
