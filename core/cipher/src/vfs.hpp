#pragma once

#include <string>

#include <sqlite3.h>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::cipher::detail {

// File-control opcode by which `set_key` reaches a database file of the layer.
inline constexpr int kSetKeyOp = 0x4e5643;

struct KeyRequest {
    const support::SecretBytes* key = nullptr;
    const CipherParams* params = nullptr;
    std::string message;  // why the key was refused
};

// Registers the VFS over the current default VFS and makes it the default.
int register_vfs();
sqlite3_vfs* cipher_vfs() noexcept;

// The key that the next open of `path` on this thread takes, for an ATTACH.
void hold_attach_key(std::string path, support::SecretBytes key, CipherParams params);
// Wipes the held key; true when an open took it.
bool release_attach_key() noexcept;

// The `sqlcipher_export(schema)` SQL function.
void export_function(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace norvalis::cipher::detail
