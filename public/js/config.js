'use strict';

// The page's settings and the limits every layer shares.

// Build-time settings, put in by the build step.
const PAGE_SETTINGS = /*@PAGE_SETTINGS@*/null;

const NODES = PAGE_SETTINGS.nodes.map((url, i) => ({ name: 'Node ' + (i + 1), url }));
const INVITE_HOST = PAGE_SETTINGS.inviteHost;

// A room counts down from here after its last message or reaction.
const INACTIVITY_LIMIT_MS = 30 * 60 * 1000;
// A storage node that has not answered within this time counts as failed, like an unreachable one.
const NODE_REQUEST_TIMEOUT_MS = 10000;
// Once two nodes have answered a read in full and agree, a node that has not begun to answer within
// this time counts as one that did not answer; a write stored on two nodes waits no longer than
// this for the others. Two nodes hold the whole record, and a node that takes connections and never
// answers would otherwise hold every read and write of the room for the whole time limit.
const SILENT_NODE_WAIT_MS = 1000;
// Every client derives the master key from the same salt, so one password opens the keychain anywhere.
const MASTER_SALT = 'Corvane_Zizezavuz_Base_Pep';
const KEYCHAIN_RECORD_ID = 'keychain';
const DEFAULT_RECORD_ID = 'default';
const HANDLE_STORAGE_KEY = 'corvane_handle';
const DECRYPT_FAILED = 'DECRYPT_FAILED';
const UPDATE_ANNOUNCEMENT = 'data: UPDATE';
const ARGON2_FAILED_TEXT = 'Argon2 Failed. Check /js/argon2.js';
const ARGON2_PARAMS = { time: 2, mem: 32768, hashLen: 64, parallelism: 1 };
// A write is safe once two nodes hold it: any two nodes together carry all three fragments.
const NODES_NEEDED_FOR_SYNC = 2;
// With at most two copies per fragment index from healthy nodes, this bounds the joins tried on a read.
const MAX_COPIES_TRIED_PER_INDEX = 3;
