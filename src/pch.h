// Precompiled for every source file. Third-party and standard headers only.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// After <utility>, which Boost 1.81's awaitable.hpp needs and does not include.
#include <boost/asio/awaitable.hpp>
