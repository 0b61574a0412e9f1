// How the launcher refuses a call before any request leaves it, and which replies it can give,
// from the records nativeRecords.mjs reads out of its sources. Both functions stand alone (no
// imports, no outer names): the browser fake receives their source text as they are.

/**
 * The launcher's refusal of a call, or null when it would run it: an unreadable argument is
 * refused by the dispatcher with a bare text, an action's payload by its branch with a record.
 */
export function nativeRefusal(records, command, args) {
  const entry = records.commands[command];
  if (!entry) return `unknown command \`${command}\``;
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isInteger = (v) => typeof v === 'number' && Number.isInteger(v);
  const argumentFault = (key, fault) => `invalid args \`${key}\` for command \`${command}\`: ${fault}`;
  const fits = (kind, value) => {
    if (kind === 'text') return typeof value === 'string';
    if (kind === 'flag') return typeof value === 'boolean';
    if (kind === 'u64') return isInteger(value) && value >= 0;
    if (kind === 'u32') return isInteger(value) && value >= 0 && value <= 0xffffffff;
    if (kind === 'i64') return isInteger(value);
    if (kind === 'optional_i64') return value === null || isInteger(value);
    return true;
  };
  // The object of the record's keys (unknown ones refused or skipped), or the array of its values.
  const recordFault = (fields, value, unknown, optional) => {
    if (Array.isArray(value)) {
      if (value.length !== fields.length) return `invalid length ${value.length}`;
      const bad = fields.find((field, i) => !fits(field.kind, value[i]));
      return bad ? `invalid type for field \`${bad.key}\`` : null;
    }
    if (!isObject(value)) return 'invalid type: expected a record';
    for (const key of Object.keys(value)) {
      if (!fields.some((field) => field.key === key) && unknown === 'refuse') return `unknown field \`${key}\``;
    }
    for (const field of fields) {
      const given = value[field.key];
      if (given === undefined) {
        if (!(optional(field) || field.kind === 'optional_i64')) return `missing field \`${field.key}\``;
        continue;
      }
      if (optional(field) && given === null) continue;
      if (!fits(field.kind, given)) return `invalid type for field \`${field.key}\``;
      if (field.names && !field.names.includes(given)) return `unknown variant \`${given}\``;
    }
    return null;
  };

  for (const read of entry.reads) {
    const given = isObject(args) ? args[read.key] : undefined;
    if (given === undefined) return argumentFault(read.key, `command ${command} missing required key ${read.key}`);
    if (read.record) {
      const fault = recordFault(read.record.fields, given, read.record.unknown, (field) => field.optional);
      if (fault) return argumentFault(read.key, fault);
    } else if (read.names) {
      if (typeof given !== 'string' || !read.names.includes(given)) return argumentFault(read.key, `unknown variant \`${String(given)}\``);
    } else if (read.kind === 'text' && typeof given !== 'string') {
      return argumentFault(read.key, 'invalid type: expected a string');
    }
  }

  const uuid = /^(?:[0-9a-fA-F]{32}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}|urn:uuid:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$/;
  const refusal = (code, message) => ({ code, message, recoverable: false });

  if (command === 'send_crash_report') {
    const { reportId, consent } = args.request;
    // Only the canonical form: lower-case digits with hyphens.
    if (!/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(reportId)) return refusal('INVALID_RESOURCE_ID', records.crashRefusals.INVALID_RESOURCE_ID);
    if (!consent) return refusal('CONSENT_REQUIRED', records.crashRefusals.CONSENT_REQUIRED);
    return null;
  }
  if (command !== 'api_action') return null;

  const action = records.actions[args.action];
  const payload = args.payload;
  if (action.record === null) return null;
  const field = (value, key, i) => (Array.isArray(value) ? value[i] : value[key]);
  if (recordFault(records.payloads[action.record], payload, 'refuse', () => false) !== null) return refusal(records.payloadRefusal.code, records.payloadRefusal.message);
  const fields = records.payloads[action.record];
  const value = Object.fromEntries(fields.map((f, i) => [f.key, field(payload, f.key, i)]));
  const own = (code) => refusal(code, action.refusals[code]);
  const safe = (n) => n >= 1 && n <= records.constants.maxSafeInteger;
  const { chatBodyMaxCharacters, reportReasonMaxBytes } = records.constants;
  // The checks each branch makes before its request, in the branch's order.
  switch (args.action) {
    case 'friend_request':
      if (!/^[A-Za-z0-9_]{3,16}$/.test(value.username)) return own('USERNAME_INVALID');
      break;
    case 'chat_history':
      if (value.before !== undefined && value.before !== null && !safe(value.before)) return own('INVALID_RESOURCE_ID');
      break;
    case 'chat_send':
      if (value.body.trim() === '' || [...value.body].length > chatBodyMaxCharacters || value.body.includes('\0')) return own('CHAT_MESSAGE_INVALID');
      break;
    case 'chat_read':
      if (!safe(value.message_id)) return own('INVALID_RESOURCE_ID');
      break;
    case 'chat_report':
      if (!safe(value.message_id) || value.reason.trim() === '' || new TextEncoder().encode(value.reason).length > reportReasonMaxBytes || /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/.test(value.reason)) return own('CHAT_REPORT_INVALID');
      break;
    case 'store_checkout':
      if (!records.providers.includes(value.provider)) return own('PROVIDER_UNKNOWN');
      break;
    default:
      break;
  }
  for (const key of action.uuid) if (!uuid.test(value[key])) return refusal(records.uuidRefusal.code, records.uuidRefusal.message);
  return null;
}

/** Why the launcher could never send this successful reply to the call, or null when it could. */
export function replyFault(records, command, args, reply) {
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (command === 'send_crash_report' && reply !== null) return 'send_crash_report answers null';
  if (command !== 'api_action') return null;
  const action = records.actions[args.action];
  if (!action) return null;
  if (action.empty && reply !== null) return `${args.action} answers null`;
  if (action.replyKeys) {
    const keys = isObject(reply) ? Object.keys(reply).sort() : [];
    if (keys.join() !== action.replyKeys.join()) return `${args.action} answers {${action.replyKeys.join(', ')}}`;
  }
  return null;
}
