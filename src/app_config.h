// The application configuration compiled into orvanite: identity, windows,
// what the page may call, updater settings and the embedded page.
#pragma once

#include <span>

#include "framework/config.h"
#include "result.h"

namespace orvanite {

inline constexpr const char* PRODUCT_NAME = "Orvanite";
inline constexpr const char* APP_VERSION = "0.1.0-alpha.30";
inline constexpr const char* BUNDLE_IDENTIFIER = "com.quillanmoor.orvanite";
inline constexpr const char* PACKAGE_NAME = "orvanite";
inline constexpr const char* MAIN_WINDOW = "main";
inline constexpr const char* POPUP_WINDOW = "popup";

// The backend project the update manifest (and the announcements) live in.
inline constexpr const char* BACKEND_PROJECT_ID = "c4e0b7d21f9a3e58c6b2";
inline constexpr const char* UPDATE_MANIFEST_PATH = "/v1/storage/buckets/orv_releases/files/latest/view";

// The built page, Brotli-compressed (generated at build time).
std::span<const framework::EmbeddedAsset> web_assets();

// Builds the configuration; fails only when the version is not a semantic version.
Result<framework::AppConfig> build_app_config();

}  // namespace orvanite
