#pragma once
// Secrets that must never be printed: while a secret is registered, the texts that the
// shell-command runner prints about a command (its start failure, its exceptions) show a mask
// in its place. Callers that log a command text or a tool's output themselves mask it with
// masked() too.

#include <string>

namespace kv_secrets {

// What a secret is replaced with.
inline constexpr const char* kMask = "******";

// Registers secret for as long as the object lives (an empty secret registers nothing). May be
// used from any thread; the registrations nest and may end in any order.
class ScopedSecret {
  public:
    explicit ScopedSecret(std::string secret);
    ScopedSecret(const ScopedSecret&) = delete;
    ScopedSecret& operator=(const ScopedSecret&) = delete;
    ~ScopedSecret();

  private:
    std::string secret_;
};

// text with every occurrence of every registered secret replaced by kMask.
std::string masked(std::string text);

}  // namespace kv_secrets
