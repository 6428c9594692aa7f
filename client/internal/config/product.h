// The product's fixed names: build platform, web site and support address. Header-only, so the
// interface texts and the reports can name them without linking the settings component.
#pragma once

#include <string_view>

namespace config {

// The platform this program was built for, in the words the diagnostic line, the permission
// report and the diagnostic report use ("darwin" on macOS).
#if defined(__APPLE__)
inline constexpr std::string_view OS = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view OS = "linux";
#else
#error "unsupported platform"
#endif

// The processor architecture this program was built for, in the same vocabulary.
#if defined(__aarch64__)
inline constexpr std::string_view Arch = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view Arch = "amd64";
#else
#error "unsupported architecture"
#endif

// The product's web site (host name only) and support address.
inline constexpr std::string_view WebSiteHost = "zeduvor.orvu.example";
inline constexpr std::string_view SupportEmail = "support@zeduvor.orvu.example";
// The maker's privacy-policy page (the About page's button) and password-reset page (the
// sign-in page's link).
inline constexpr std::string_view PrivacyPolicyURL = "https://zeduvor.orvu.example/privacy";
inline constexpr std::string_view PasswordResetURL = "https://zeduvor.orvu.example/password";
// The maker's own web domain, whose accounts are not this product's accounts.
inline constexpr std::string_view MakerDomain = "orvu.app";

}  // namespace config
