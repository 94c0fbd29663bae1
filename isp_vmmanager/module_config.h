#pragma once
// The module configuration file: platform URL, account, request time-out, TLS, verbose trace
// and retry settings, one "key value" line each.

#include <string>

#include "isp_vmmanager/platform/curlapi.h"

namespace module_config {

inline constexpr const char* kPath = "/opt/korvessa/etc/kv_module_isp_vmmanager.conf";

// Reads the file at path into the connection fields of settings. False at the first failure,
// which is logged; the fields set by earlier lines keep their new values.
bool read(const std::string& path, conf& settings);

}  // namespace module_config
