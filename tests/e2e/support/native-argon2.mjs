// Test support: the reference Argon2id result, computed natively (not by the page's WebAssembly).
//
// The `argon2` program is the reference: `echo -n PASS | argon2 SALT -id -t 2 -k 32768 -p 1 -l 64 -r`.
// It cannot take an empty password ("no password read") nor a salt that is not valid as a
// command-line argument, so those cases go to the same native library the program uses,
// libargon2.so.1, through python3's ctypes.
import { execFileSync } from 'node:child_process';

export const PAGE_ARGON2 = { time: 2, memKiB: 32768, lanes: 1, length: 64 };

function viaProgram(password, salt) {
  const out = execFileSync('argon2', [salt.toString('utf8'), '-id', '-t', String(PAGE_ARGON2.time),
    '-k', String(PAGE_ARGON2.memKiB), '-p', String(PAGE_ARGON2.lanes), '-l', String(PAGE_ARGON2.length), '-r'],
  { input: password });
  return Buffer.from(out.toString().trim(), 'hex');
}

const LIBRARY_SCRIPT = `
import ctypes, sys
password = bytes.fromhex(sys.argv[1]); salt = bytes.fromhex(sys.argv[2])
lib = ctypes.CDLL('libargon2.so.1')
lib.argon2_hash.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t,
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
    ctypes.c_int, ctypes.c_uint32]
out = ctypes.create_string_buffer(${PAGE_ARGON2.length})
ARGON2_ID, VERSION_13 = 2, 0x13
rc = lib.argon2_hash(${PAGE_ARGON2.time}, ${PAGE_ARGON2.memKiB}, ${PAGE_ARGON2.lanes}, password, len(password),
    salt, len(salt), out, ${PAGE_ARGON2.length}, None, 0, ARGON2_ID, VERSION_13)
if rc != 0: sys.exit('argon2_hash failed: %d' % rc)
print(out.raw.hex())
`;

function viaLibrary(password, salt) {
  const out = execFileSync('python3', ['-c', LIBRARY_SCRIPT, password.toString('hex'), salt.toString('hex')]);
  return Buffer.from(out.toString().trim(), 'hex');
}

function isProgramSafeArgument(salt) {
  return !salt.includes(0) && Buffer.from(salt.toString('utf8'), 'utf8').equals(salt) && salt[0] !== 0x2d;
}

/** The 64 raw output bytes for the page's parameters; password and salt are text (UTF-8) or bytes. */
export function nativeArgon2id(password, salt) {
  const passwordBytes = Buffer.isBuffer(password) ? password : Buffer.from(password, 'utf8');
  const saltBytes = Buffer.isBuffer(salt) ? salt : Buffer.from(salt, 'utf8');
  if (passwordBytes.length > 0 && isProgramSafeArgument(saltBytes)) return viaProgram(passwordBytes, saltBytes);
  return viaLibrary(passwordBytes, saltBytes);
}
