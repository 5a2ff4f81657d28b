'use strict';

// Argon2 off the page's thread: the page posts { id, params } (argon2.hash's parameters) and
// gets back { id, hash } or { id, error }. A derivation takes a third of a second or more, and
// the page has to go on painting and answering meanwhile.
importScripts('argon2.js');

self.onmessage = async (event) => {
  const { id, params } = event.data || {};
  try {
    const { hash } = await argon2.hash(params);
    self.postMessage({ id, hash, build: argon2.build() }, [hash.buffer]);
  } catch (error) {
    self.postMessage({ id, error: error && error.message ? error.message : String(error) });
  }
};
