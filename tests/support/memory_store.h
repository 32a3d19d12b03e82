#pragma once
// A credential store in memory for tests: what was saved under which key, open to inspection.
#include "clients/core/user/credential_store.h"

#include <map>
#include <optional>
#include <string>

namespace testsupport {

class MemoryStore : public CredentialStore {
public:
    std::map<std::string, std::string> secrets;

    std::optional<std::string> read(const std::string &key) override {
        auto it = secrets.find(key);
        return it == secrets.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool write(const std::string &key, const std::string &secret) override {
        secrets[key] = secret;
        return true;
    }
    bool remove(const std::string &key) override {
        secrets.erase(key);
        return true;
    }
    bool removeAll() override {
        secrets.clear();
        return true;
    }
};

} // namespace testsupport
