// How the launcher refuses a call before it does anything, and which replies it can give, from
// the contract's records (nativeRecords.mjs). The records say which checks a command makes and in
// which order; the rules below say what each check tests, written as the launcher's rules are
// (Unicode White_Space, UTF-8 byte lengths, Unicode scalar values). The contract's cases hold
// both to the launcher. Both functions stand alone (no imports, no outer names): the browser fake
// receives their source text as they are.

/**
 * The launcher's refusal of a call, or null when it would run it: an unreadable argument is
 * refused by the dispatcher with a bare text, a value its command's checks refuse with a record.
 * The records describe a launcher that is signed in with nothing running; what depends on more
 * than the call (the session, a running game, the backend) is the scenario's to answer.
 */
export function nativeRefusal(records, command, args) {
  const has = (value, key) => value !== null && typeof value === 'object' && !Array.isArray(value) && Object.prototype.hasOwnProperty.call(value, key);
  if (!has(records.commands, command)) return `unknown command \`${command}\``;
  const entry = records.commands[command];
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isInteger = (v) => typeof v === 'number' && Number.isInteger(v);
  const bytes = (text) => new TextEncoder().encode(text).length;
  const scalars = (text) => [...text].length;
  // Unicode White_Space, the property the launcher trims by (not JavaScript's trim(), which
  // keeps U+0085 and drops U+FEFF).
  const trim = (text) => text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  const withoutWhiteSpace = (text) => text.replace(/\p{White_Space}/gu, '');
  const hex = '[0-9a-fA-F]';
  const hyphenated = `${hex}{8}-${hex}{4}-${hex}{4}-${hex}{4}-${hex}{12}`;
  const uuidForm = new RegExp(`^(?:${hex}{32}|${hyphenated}|\\{${hyphenated}\\}|urn:uuid:${hyphenated})$`);
  const isUuid = (text) => typeof text === 'string' && uuidForm.test(text);
  const isCanonicalUuid = (text) => /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(text);
  const given = (value) => value !== undefined && value !== null;
  const { limits, world } = records;

  // A name: the text, or an object whose one member is the name with the value null.
  const isName = (list, value) => {
    if (typeof value === 'string') return list.includes(value);
    if (!isObject(value)) return false;
    const keys = Object.keys(value);
    return keys.length === 1 && list.includes(keys[0]) && value[keys[0]] === null;
  };
  const nameOf = (value) => (typeof value === 'string' ? value : Object.keys(value)[0]);
  const fits = (field, value) => {
    switch (field.kind) {
      case 'text': return typeof value === 'string';
      case 'optional_text': return value === null || typeof value === 'string';
      case 'flag': return typeof value === 'boolean';
      case 'u64': return isInteger(value) && value >= 0 && value < 2 ** 64;
      case 'u32': return isInteger(value) && value >= 0 && value <= 0xffffffff;
      case 'i64': return isInteger(value) && value >= -(2 ** 63) && value < 2 ** 63;
      case 'optional_i64': return value === null || (isInteger(value) && value >= -(2 ** 63) && value < 2 ** 63);
      case 'name': return isName(records.names[field.names], value);
      default: throw new Error(`no rule for the value kind ${field.kind}`);
    }
  };
  const optional = (field) => field.kind.startsWith('optional_');
  // A record given as an object (unknown keys refused or skipped) or as the array of its values.
  const recordFault = (fields, value, unknown) => {
    if (Array.isArray(value)) {
      const bad = fields.find((field, i) => i < value.length && !fits(field, value[i]));
      if (bad) return `invalid type for field \`${bad.key}\``;
      return value.length === fields.length ? null : `invalid length ${value.length}`;
    }
    if (!isObject(value)) return 'invalid type: expected a record';
    for (const key of Object.keys(value)) {
      if (unknown === 'refuse' && !fields.some((field) => field.key === key)) return `unknown field \`${key}\``;
    }
    for (const field of fields) {
      if (!has(value, field.key)) {
        if (optional(field)) continue;
        return `missing field \`${field.key}\``;
      }
      if (!fits(field, value[field.key])) return `invalid type for field \`${field.key}\``;
    }
    return null;
  };
  const valuesOf = (fields, value) => Object.fromEntries(fields.map((field, i) => [field.key, Array.isArray(value) ? value[i] : value[field.key]]));
  const argumentFault = (key, fault) => `invalid args \`${key}\` for command \`${command}\`: ${fault}`;

  for (const read of entry.reads) {
    if (!has(args, read.key)) return argumentFault(read.key, `command ${command} missing required key ${read.key}`);
    const value = args[read.key];
    if (read.record) {
      const record = records.records[read.record];
      const fault = recordFault(record.fields, value, record.unknown);
      if (fault) return argumentFault(read.key, fault);
    } else if (read.kind === 'name') {
      if (!isName(records.names[read.names], value)) return argumentFault(read.key, 'unknown variant');
    } else if (read.kind === 'text') {
      if (typeof value !== 'string') return argumentFault(read.key, 'invalid type: expected a string');
    }
  }

  // The password reset takes one of two shapes: an e-mail alone, or a code with a password.
  const emailAlone = (v) => given(v.email) && !given(v.code) && !given(v.password);
  const byCode = (v) => !given(v.email) && given(v.code) && given(v.password);
  const codeInvalid = (code) => !/^[A-Za-z0-9_-]{43}$/.test(withoutWhiteSpace(code));
  const base64 = (text) => {
    if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) return null;
    // The last digit before padding may carry no bits beyond the data's.
    const digits = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
    if (padding > 0 && digits.indexOf(text[text.length - padding - 1]) & (padding === 2 ? 0x0f : 0x03)) return null;
    const binary = atob(text);
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  };
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const telegramLinkInvalid = (text) => {
    let url;
    try {
      url = new URL(text);
    } catch {
      return true;
    }
    if (url.protocol !== 'https:' || url.hostname !== limits.telegramLinkHost || url.port !== '') return true;
    if (url.username !== '' || url.password !== '' || text.includes('#')) return true;
    if (!/^\/[A-Za-z0-9_]{5,32}$/.test(url.pathname) || url.search === '') return true;
    const pairs = [...new URLSearchParams(url.search.slice(1))];
    return pairs.length !== 1 || pairs[0][0] !== 'start' || !/^[A-Za-z0-9_-]{43}$/.test(pairs[0][1]);
  };
  const safe = (n) => n >= 1 && n <= limits.maxSafeInteger;
  const memoryBound = Math.min(Math.floor((world.installedMemoryMb * 3) / 4), Math.max(0, world.installedMemoryMb - 2048));

  // Each check by its refusal: true when the value fails it. `v` is the record read, `action`
  // the action's entry for the community actions.
  const fails = {
    download_settings: (v) =>
      v.concurrency < 1 || v.concurrency > world.downloadConcurrency ||
      (v.limitKibPerSecond !== 0 && (v.limitKibPerSecond < limits.downloadLimitMinKib || v.limitKibPerSecond > limits.downloadLimitMaxKib)),
    sign_in_input: (v) => trim(v.identifier) === '' || bytes(v.identifier) > 254 || v.password === '' || bytes(v.password) > 256,
    register_input: (v) =>
      !/^[A-Za-z0-9_]{3,16}$/.test(v.username) || v.email === '' || bytes(v.email) > 254 || !v.email.includes('@') ||
      bytes(v.password) < 12 || bytes(v.password) > 256,
    email: (v) => emailAlone(v) && (bytes(trim(v.email)) < 5 || bytes(trim(v.email)) > 254 || !v.email.includes('@')),
    code: (v) => (command !== 'password_reset' || byCode(v)) && codeInvalid(v.code),
    reset_password: (v) => byCode(v) && (bytes(v.password) < 12 || bytes(v.password) > 256),
    reset_input: (v) => !emailAlone(v) && !byCode(v),
    new_password: (v) => v.current === '' || bytes(v.current) > 256 || bytes(v.new) < 12 || bytes(v.new) > 256,
    server_id: (v) => !isUuid(v.serverId),
    launch_settings: (v) => v.memoryMb < 1024 || v.memoryMb > memoryBound || v.width < 640 || v.width > 7680 || v.height < 480 || v.height > 4320,
    report_id: (v) => !isCanonicalUuid(v.reportId),
    consent: (v) => !v.consent,
    skin_shape: (v) => {
      if ((v.model !== 'slim' && v.model !== 'classic') || bytes(v.pngBase64) > limits.skinTextMaxBytes) return true;
      const decoded = base64(v.pngBase64);
      if (decoded === null) return false;
      return decoded.length < limits.skinFileMinBytes || decoded.length > limits.skinFileMaxBytes || png.some((byte, i) => decoded[i] !== byte);
    },
    skin_file: (v) => base64(v.pngBase64) === null,
    channel: (v) => v !== 'stable' && v !== 'beta',
    uuid: (v, action) => !isUuid(v[action.uuid]),
    username: (v) => !/^[A-Za-z0-9_]{3,16}$/.test(v.username),
    cursor: (v) => given(v.before) && !safe(v.before),
    chat_message: (v) => trim(v.body) === '' || scalars(v.body) > limits.chatBodyMaxCharacters || v.body.includes('\0'),
    message_id: (v) => !safe(v.message_id),
    chat_report: (v) =>
      !safe(v.message_id) || trim(v.reason) === '' || bytes(v.reason) > limits.reportReasonMaxBytes ||
      /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/.test(v.reason),
    provider: (v) => !records.providers.includes(v.provider),
    telegram_url: (v) => telegramLinkInvalid(v.url),
  };
  const refusal = (id) => ({ code: records.refusals[id].code, message: records.refusals[id].message, recoverable: false });
  const firstFailed = (checks, value, action) => {
    for (const id of checks) {
      if (!fails[id]) throw new Error(`no rule for the check ${id}`);
      if (fails[id](value, action)) return refusal(id);
    }
    return null;
  };

  if (command !== 'api_action') {
    const read = entry.reads[0];
    if (!read) return null;
    const value = read.record ? valuesOf(records.records[read.record].fields, args[read.key]) : args[read.key];
    return firstFailed(entry.checks, value);
  }

  // The size of the payload as compact JSON comes first, then its record, then the action's own checks.
  const action = records.actions[nameOf(args.action)];
  const payload = args.payload;
  if (bytes(JSON.stringify(payload)) > limits.actionPayloadMaxBytes) return refusal('too_large');
  if (action.payload === null) return null;
  const fields = records.payloads[action.payload];
  if (recordFault(fields, payload, 'refuse') !== null) return refusal('payload');
  return firstFailed(action.checks, valuesOf(fields, payload), action);
}

/** Why the launcher could never send this successful reply to the call, or null when it could. */
export function replyFault(records, command, args, reply) {
  const entry = records.commands[command];
  // The page's flow tests answer the other commands with catch-all replies, so only the actions
  // and the crash report are held to their shape here; the contract's cases hold the launcher to
  // every command's.
  if (!entry || (command !== 'api_action' && command !== 'send_crash_report')) return null;
  let name = command;
  let shape = entry.reply;
  if (command === 'api_action') {
    name = args && typeof args.action === 'string' ? args.action : args && args.action ? Object.keys(args.action)[0] : '';
    const action = records.actions[name];
    if (!action) return null;
    shape = action.reply;
  }
  if (shape === 'null' && reply !== null) return `${name} answers null`;
  if (Array.isArray(shape)) {
    const expected = [...shape].sort();
    const keys = reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? Object.keys(reply).sort() : [];
    if (keys.join() !== expected.join()) return `${name} answers {${expected.join(', ')}}`;
  }
  return null;
}
