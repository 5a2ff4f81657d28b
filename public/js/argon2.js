// Argon2 for the page: the reference library, libargon2, compiled to WebAssembly.
//
// Two builds of the same library: js/argon2.wasm uses 128-bit WebAssembly SIMD and is fetched
// beside this script; a portable build without SIMD is carried inside this script for engines
// without SIMD, and for a page that cannot fetch its neighbour (opened from the file system).
// The module is set up on the first derivation and kept for the life of the page.
//
//   argon2.hash({ pass, salt, time, mem, hashLen, parallelism, type }) -> Promise<{ hash }>
//
// `pass` and `salt` are bytes (Uint8Array) or text, taken as UTF-8. `hash` is the raw output.
// Failures reject with an Error.
(function (global) {
  'use strict';

  const ArgonType = Object.freeze({ Argon2d: 0, Argon2i: 1, Argon2id: 2 });
  const ARGON2_VERSION_13 = 0x13;
  const ARGON2_OK = 0;
  const WASM_PAGE_BYTES = 65536;

  // Beside this script: in a worker (js/argon2-worker.js) there is no document, and the
  // worker's own address is in the same folder.
  const scriptUrl = typeof document !== 'undefined' && document.currentScript ? document.currentScript.src : location.href;
  const FAST_MODULE_URL = new URL('argon2.wasm', scriptUrl);
  // Filled in by the build with the portable module (Base64).
  const PORTABLE_MODULE_BASE64 = '@ARGON2_PORTABLE_WASM@';

  // The smallest module that uses a SIMD instruction (v128 result, i8x16.splat, i8x16.popcnt).
  const SIMD_PROBE = Uint8Array.of(0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8,
    0, 65, 0, 253, 15, 253, 98, 11);

  function simdSupported() {
    try {
      return WebAssembly.validate(SIMD_PROBE);
    } catch {
      return false;
    }
  }

  function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // The SIMD build exports the library's functions under their own names and needs no imports.
  const fastBuild = {
    name: 'simd',
    runsMustAgree: false,
    async compile() {
      const response = await fetch(FAST_MODULE_URL, { credentials: 'same-origin' });
      if (!response.ok) throw new Error(`${FAST_MODULE_URL} answered ${response.status}`);
      const type = response.headers.get('Content-Type') || '';
      if (typeof WebAssembly.compileStreaming === 'function' && type.startsWith('application/wasm')) {
        return WebAssembly.compileStreaming(response);
      }
      return WebAssembly.compile(await response.arrayBuffer());
    },
    instantiate(module) {
      const exports = new WebAssembly.Instance(module, {}).exports;
      exports._initialize();
      return {
        memory: exports.memory,
        malloc: exports.malloc,
        free: exports.free,
        argon2Hash: exports.argon2_hash,
        errorMessage: exports.argon2_error_message,
      };
    },
  };

  // The portable build was made by Emscripten, which shortens export and import names; this
  // table names them for argon2-browser 1.18.0 (pinned in package-lock.json).
  //
  // Both builds are entered through the library's own argon2_hash. In WebKitGTK 2.50 the first
  // derivation of a fresh page through this module at times traps with "Out of bounds memory
  // access" inside the block filling, and at times returns wrong bytes without an error: 5 of
  // 500 pages through the package's own entry (argon2_hash_ext, export "l"), and 1 of 200
  // through argon2_hash (export "e"), whether the memory had been grown beforehand or not.
  // The runs after the first on the same page gave the right bytes. Wrong bytes would be a key
  // that opens nothing (or seals a room that no one can open), so every derivation through
  // this build is made until two runs agree (see hash). The SIMD build has not shown either
  // fault in WebKitGTK (0 of 500 pages) and is run once. See tests/e2e/argon2.test.mjs.
  const portableBuild = {
    name: 'portable',
    runsMustAgree: true,
    compile() {
      return WebAssembly.compile(decodeBase64(PORTABLE_MODULE_BASE64));
    },
    instantiate(module) {
      let memory = null;
      let bytes = null;
      const heapBytes = () => {
        if (!bytes || bytes.buffer !== memory.buffer) bytes = new Uint8Array(memory.buffer);
        return bytes;
      };
      const imports = {
        a: {
          // memcpy of large blocks
          a: (dest, src, count) => { heapBytes().copyWithin(dest, src, src + count); },
          // the allocator asks for a heap of at least `requested` bytes; 1 when it has it
          b: (requested) => {
            const missing = (requested >>> 0) - memory.buffer.byteLength;
            if (missing <= 0) return 1;
            try {
              memory.grow(Math.ceil(missing / WASM_PAGE_BYTES));
              return 1;
            } catch {
              return 0;
            }
          },
        },
      };
      const exports = new WebAssembly.Instance(module, imports).exports;
      memory = exports.c;
      exports.d();  // static constructors
      return { memory, malloc: exports.f, free: exports.g, argon2Hash: exports.e, errorMessage: exports.i };
    },
  };

  let modulePromise = null;
  let instance = null;

  // Compiles one build, once: the SIMD build where the engine has SIMD and the file can be had.
  function compiledModule() {
    if (!modulePromise) {
      const pick = simdSupported()
        ? fastBuild.compile().then((module) => ({ build: fastBuild, module }), (error) => {
          console.warn(`Argon2: the SIMD build did not load (${error.message}); using the portable build`);
          return portableBuild.compile().then((module) => ({ build: portableBuild, module }));
        })
        : portableBuild.compile().then((module) => ({ build: portableBuild, module }));
      modulePromise = pick.catch((error) => {
        modulePromise = null;
        throw error;
      });
    }
    return modulePromise;
  }

  async function currentInstance() {
    if (!instance) {
      const { build, module } = await compiledModule();
      instance = { ...build.instantiate(module), build: build.name, runsMustAgree: build.runsMustAgree };
    }
    return instance;
  }

  function toBytes(value, what) {
    if (value instanceof Uint8Array) return value;
    if (typeof value === 'string') return new TextEncoder().encode(value);
    if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
      return new Uint8Array(value.buffer || value, value.byteOffset || 0, value.byteLength);
    }
    throw new TypeError(`Argon2: ${what} must be text or bytes`);
  }

  function readText(target, pointer) {
    const heap = new Uint8Array(target.memory.buffer);
    let end = pointer;
    while (end < heap.length && heap[end] !== 0) end++;
    return new TextDecoder().decode(heap.subarray(pointer, end));
  }

  function positiveInteger(value, fallback, what) {
    const number = value === undefined ? fallback : value;
    if (!Number.isInteger(number) || number < 1 || number > 0xffffffff) {
      throw new RangeError(`Argon2: ${what} must be a positive integer`);
    }
    return number;
  }

  function runHash(target, params) {
    const pass = toBytes(params.pass, 'pass');
    const salt = toBytes(params.salt, 'salt');
    const time = positiveInteger(params.time, 1, 'time');
    const memKiB = positiveInteger(params.mem, 1024, 'mem');
    const hashLen = positiveInteger(params.hashLen, 24, 'hashLen');
    const lanes = positiveInteger(params.parallelism, 1, 'parallelism');
    const type = params.type === undefined ? ArgonType.Argon2d : params.type;

    const passPtr = target.malloc(Math.max(pass.length, 1));
    const saltPtr = target.malloc(Math.max(salt.length, 1));
    const outPtr = target.malloc(hashLen);
    let trapped = false;
    try {
      if (!passPtr || !saltPtr || !outPtr) throw new Error('Argon2: no memory for the arguments');
      let heap = new Uint8Array(target.memory.buffer);
      heap.set(pass, passPtr);
      heap.set(salt, saltPtr);
      const code = target.argon2Hash(time, memKiB, lanes, passPtr, pass.length, saltPtr, salt.length,
        outPtr, hashLen, 0, 0, type, ARGON2_VERSION_13);
      if (code !== ARGON2_OK) throw new Error(`Argon2: ${readText(target, target.errorMessage(code))}`);
      heap = new Uint8Array(target.memory.buffer);
      const hash = heap.slice(outPtr, outPtr + hashLen);
      heap.fill(0, passPtr, passPtr + pass.length);
      heap.fill(0, outPtr, outPtr + hashLen);
      return { hash };
    } catch (error) {
      trapped = error instanceof WebAssembly.RuntimeError;
      throw error;
    } finally {
      if (!trapped) {
        target.free(passPtr);
        target.free(saltPtr);
        target.free(outPtr);
      }
    }
  }

  // A trap leaves the instance's stack pointer and heap undefined, so the derivation is made
  // again on a fresh instance of the same compiled module, up to this many times. In WebKitGTK
  // 2.50 the first derivation of a fresh page through the portable build at times traps with
  // "Out of bounds memory access" (1 of 40 pages), and the same derivation on a fresh instance
  // gives the right bytes. A trap is never an answer: the bytes come only from a run that ended.
  const RUNS_AFTER_A_TRAP = 2;

  async function runUntilItEnds(params) {
    for (let run = 0; ; run++) {
      const target = await currentInstance();
      try {
        return { ...runHash(target, params), runsMustAgree: target.runsMustAgree };
      } catch (error) {
        if (!(error instanceof WebAssembly.RuntimeError)) throw error;
        if (instance === target) instance = null;
        if (run >= RUNS_AFTER_A_TRAP) throw new Error(`Argon2: ${error.message}`);
        console.warn(`Argon2: the derivation trapped (${error.message}); making it again on a fresh instance`);
      }
    }
  }

  // Runs of a build whose runs must agree: the first two, and two more at most when they
  // differ, so that one wrong run among four is outvoted.
  const MOST_RUNS_TO_AGREE = 4;

  function sameBytes(a, b) {
    return a.length === b.length && a.every((byte, i) => byte === b[i]);
  }

  async function hash(params) {
    const first = await runUntilItEnds(params || {});
    if (!first.runsMustAgree) return { hash: first.hash };
    const outputs = [first.hash];
    try {
      while (outputs.length < MOST_RUNS_TO_AGREE) {
        const { hash: output } = await runUntilItEnds(params || {});
        const agreeing = outputs.find((earlier) => sameBytes(earlier, output));
        outputs.push(output);
        if (agreeing) return { hash: agreeing.slice() };
        console.warn('Argon2: two runs of one derivation gave different bytes; making it again');
      }
      throw new Error(`Argon2: no two of ${MOST_RUNS_TO_AGREE} runs of the derivation gave the same bytes`);
    } finally {
      for (const output of outputs) output.fill(0);
    }
  }

  global.argon2 = Object.freeze({
    ArgonType,
    hash,
    // Which build is in use once the module is set up ("simd" or "portable"), else null.
    build: () => (instance ? instance.build : null),
  });
})(globalThis);
