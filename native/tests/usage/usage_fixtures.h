#pragma once

#include "domain/domain.h"

#include <cstdint>

namespace wrenfold::usage::fixtures {

// The Codex event identity of `account` at credential generation `generation`.
inline domain::EventIdentity identity(const char* account, std::uint64_t generation) {
    return {.provider_id = domain::ProviderId::Codex,
            .account_id = *domain::AccountId::create(account),
            .credential_generation = *domain::CredentialGeneration::create(generation)};
}

}  // namespace wrenfold::usage::fixtures
