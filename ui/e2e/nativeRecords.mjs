// The launcher's own records, read from its C++ sources, so the page's fakes check a call the way
// the launcher does: the command table and each command's argument record, the action names, each
// action's payload record, which ids must be UUIDs, the payment providers, the refusal codes with
// their texts and which replies carry nothing. A change on either side then fails a test instead of
// leaving a fake that accepts what the launcher refuses.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// A path built without the global URL, which under a DOM test environment is the DOM's own.
export const LAUNCHER_DIR = join(dirname(fileURLToPath(import.meta.url)), '../../launcher');
export const DISPATCHER_PATH = join(LAUNCHER_DIR, 'desktop/dispatcher.cpp');

// Blanks comments and the insides of string and character literals (keeping their quotes and
// every offset), so brackets and commas inside them do not count.
function mask(source) {
  let out = '';
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    if (c === '/' && next === '/') {
      const end = source.indexOf('\n', i);
      const stop = end < 0 ? source.length : end;
      out += ' '.repeat(stop - i);
      i = stop;
    } else if (c === '/' && next === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? source.length : end + 2;
      out += source.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < source.length && source[j] !== c) j += source[j] === '\\' ? 2 : 1;
      out += c + ' '.repeat(Math.max(0, j - i - 1)) + c;
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// The top-level arguments of the call whose opening bracket is at `open`, as source text.
function argumentsAt(source, masked, open) {
  const args = [];
  let depth = 0;
  let start = open + 1;
  for (let i = open; i < masked.length; i += 1) {
    const c = masked[i];
    if (c === '(' || c === '{' || c === '[') depth += 1;
    else if (c === ')' || c === '}' || c === ']') {
      depth -= 1;
      if (depth === 0) {
        const last = source.slice(start, i).trim();
        if (last !== '' || args.length > 0) args.push(last);
        return args;
      }
    } else if (c === ',' && depth === 1) {
      args.push(source.slice(start, i).trim());
      start = i + 1;
    }
  }
  throw new Error('unbalanced brackets in a launcher source');
}

function calls(source, callee) {
  const masked = mask(source);
  const found = [];
  for (const match of masked.matchAll(new RegExp(`\\b${callee}\\s*\\(`, 'g'))) {
    found.push(argumentsAt(source, masked, match.index + match[0].length - 1));
  }
  return found;
}

// The body of the first function definition named `name` (the text between its braces).
function functionBody(source, name) {
  const masked = mask(source);
  const pattern = new RegExp(`\\b${name.replace(/[<>]/g, '\\$&')}\\s*\\([^;{]*\\)\\s*(?:const\\s*)?\\{`, 'g');
  const match = pattern.exec(masked);
  if (!match) throw new Error(`no function ${name} in a launcher source`);
  const open = match.index + match[0].length - 1;
  let depth = 0;
  for (let i = open; i < masked.length; i += 1) {
    if (masked[i] === '{') depth += 1;
    else if (masked[i] === '}' && --depth === 0) return source.slice(open + 1, i);
  }
  throw new Error(`unbalanced function ${name}`);
}

const STRING = /^"((?:[^"\\]|\\.)*)"$/;
const literal = (text) => {
  const found = STRING.exec(text.trim());
  return found ? JSON.parse(`"${found[1]}"`) : null;
};

// The names of a `{"a", "b", ...}` list declared as `name`.
function namesOf(source, name) {
  const found = new RegExp(`\\b${name}(?:\\[\\])?\\s*=\\s*\\{([^}]*)\\}`).exec(source);
  if (!found) throw new Error(`no list ${name} in a launcher source`);
  return [...found[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]);
}

// Every refusal a body can give: code → its text, the first of each code.
function refusalsIn(body) {
  const out = {};
  for (const args of calls(body, 'launcher_error_new')) {
    const code = literal(args[0] ?? '');
    const message = literal(args[1] ?? '');
    if (code !== null && message !== null && !(code in out)) out[code] = message;
  }
  return out;
}

/** Rows of the dispatcher's table: {name, sync, readers}, `readers` naming the argument readers. */
export function parseCommandTable(source) {
  const rows = [];
  for (const [callee, sync] of [['sync_command', true], ['async_command', false]]) {
    for (const args of calls(source, callee)) {
      const name = literal(args[0] ?? '');
      if (name === null) continue;
      const check = args[1] ?? '';
      const readers = check === 'kNoArguments' ? [] : [...check.matchAll(/\b(read_\w+)\s*[(),]/g)].map((m) => m[1]);
      rows.push({ name, sync, readers });
    }
  }
  return rows;
}

const VALUE_KINDS = { text_of: 'text', u64_of: 'u64', u32_of: 'u32', flag_of: 'flag' };

// One field of an argument record: `{"key", optional, reader}`.
function argumentField(text, source) {
  const found = /^\{\s*"(\w+)"\s*,\s*(true|false)\s*,\s*([\s\S]*)\}$/.exec(text.trim());
  if (!found) throw new Error(`unreadable argument field ${text}`);
  const [, key, optional, reader] = found;
  const field = { key, optional: optional === 'true', kind: 'text' };
  const into = /^into\(\s*[\w.]+\s*,\s*(\w+)\s*\)$/.exec(reader.trim());
  if (into) field.kind = VALUE_KINDS[into[1]];
  else if (/read_name\(\*value,\s*(\w+)\)/.test(reader)) field.names = namesOf(source, /read_name\(\*value,\s*(\w+)\)/.exec(reader)[1]);
  else if (!/^into_(?:secret|optional_text|optional_secret)\(/.test(reader.trim())) throw new Error(`unknown argument reader ${reader}`);
  if (!field.kind) throw new Error(`unknown value reader in ${reader}`);
  return field;
}

/** What each argument reader reads: {key, record?, names?, kind?}. */
export function parseArgumentReaders(source, header) {
  const readers = {};
  for (const match of source.matchAll(/ArgumentResult<[^>]*>\s+(read_\w+)\(const CommandArguments& args,\s*std::string_view command\)/g)) {
    const name = match[1];
    const body = functionBody(source.slice(match.index), name);
    const request = calls(body, 'read_request<\\w+>')[0];
    if (request) {
      const lambda = request[4];
      const at = mask(lambda).indexOf('std::vector<Field>{');
      if (at < 0) throw new Error(`unreadable argument record in ${name}`);
      const fields = argumentsAt(lambda, mask(lambda), at + 'std::vector<Field>'.length);
      const record = { name: literal(request[2]), unknown: /UnknownKeys::(\w+)/.exec(request[3])[1], fields: fields.map((f) => argumentField(f, source)) };
      readers[name] = { key: 'request', record };
      continue;
    }
    const named = calls(body, 'read_named')[0];
    if (named) {
      readers[name] = { key: literal(named[2]), names: namesOf(header, named[3]) };
      continue;
    }
    const member = /args\.member\(command,\s*"(\w+)"\)/.exec(body);
    if (!member) throw new Error(`unreadable argument reader ${name}`);
    readers[name] = { key: member[1], kind: /read_text\(/.test(body) ? 'text' : 'any' };
  }
  return readers;
}

const PAYLOAD_KINDS = { text_field: 'text', i64_field: 'i64', optional_i64_field: 'optional_i64', flag_field: 'flag' };

/** The payload records of the actions: name → fields in order, {key, kind}. */
export function parsePayloadRecords(source) {
  const records = {};
  for (const args of calls(source, 'read_with')) {
    const name = literal(args[1] ?? '');
    if (name === null) continue;
    records[name] = [...args[2].matchAll(/\b(\w+_field)\(\s*"(\w+)"/g)].map((m) => {
      if (!PAYLOAD_KINDS[m[1]]) throw new Error(`unknown payload field ${m[1]}`);
      return { key: m[2], kind: PAYLOAD_KINDS[m[1]] };
    });
  }
  return records;
}

/**
 * Each action as the branch table runs it: its payload record (none when the branch reads no
 * payload), the fields that must be UUIDs, whether its reply is nothing, the other refusals of its
 * branch, and for the checkout the providers and the reply's keys.
 */
export function parseActions(source, records) {
  const branches = functionBody(source, 'run_branch');
  const actions = {};
  for (const match of branches.matchAll(/((?:case Action::\w+:\s*)+)([^;]*;)/g)) {
    const names = [...match[1].matchAll(/Action::(\w+)/g)].map((m) => m[1]);
    const statement = match[2];
    let action;
    const byId = /by_id\(call, payload, &(\w+)::(\w+)/.exec(statement);
    const handler = /co_await (\w+)\(call, payload\)/.exec(statement);
    if (byId) {
      action = { record: byId[1], uuid: [byId[2]], empty: true, refusals: {} };
    } else if (handler) {
      const body = functionBody(source, handler[1]);
      const record = /read_action_payload<(\w+)>/.exec(body);
      action = {
        record: record ? record[1] : null,
        uuid: [...body.matchAll(/normalize_resource_uuid\(input->(\w+)\)/g)].map((m) => m[1]),
        empty: /co_return co_await acknowledged\(/.test(body),
        refusals: refusalsIn(body),
      };
      const result = [...body.matchAll(/result\["(\w+)"\]\s*=/g)].map((m) => m[1]);
      if (result.length > 0) action.replyKeys = result.sort();
      const only = /co_return object_with\("(\w+)"/.exec(body);
      if (only) action.replyKeys = [only[1]];
    } else if (/co_await (acknowledged|relayed)\(call/.test(statement)) {
      action = { record: null, uuid: [], empty: /acknowledged/.test(statement), refusals: {} };
    } else {
      throw new Error(`unreadable branch ${statement}`);
    }
    if (action.record !== null && !records[action.record]) throw new Error(`no payload record ${action.record}`);
    for (const name of names) actions[name] = action;
  }
  return actions;
}

/** Everything the fakes check, as plain data (it travels into the browser page as JSON). */
export function readNativeRecords(dir = LAUNCHER_DIR) {
  const read = (path) => readFileSync(join(dir, path), 'utf8');
  const dispatcher = read('desktop/dispatcher.cpp');
  const argumentsSource = read('desktop/command_arguments.cpp');
  const argumentsHeader = read('desktop/command_arguments.hpp');
  const actionsSource = read('community/community_actions.cpp');
  const crash = read('game/crash_report.cpp');
  const readers = parseArgumentReaders(argumentsSource, argumentsHeader);
  const payloads = parsePayloadRecords(read('community/action_payloads.cpp'));
  const commands = {};
  for (const row of parseCommandTable(dispatcher)) {
    commands[row.name] = {
      sync: row.sync,
      reads: row.readers.map((reader) => {
        if (!readers[reader]) throw new Error(`no argument reader ${reader}`);
        return readers[reader];
      }),
    };
  }
  const checks = read('community/community_checks.cpp');
  return {
    commands,
    payloads,
    actions: parseActions(actionsSource, payloads),
    providers: namesOf(actionsSource, 'kPaymentProviders'),
    uuidRefusal: { code: 'INVALID_RESOURCE_ID', message: refusalsIn(functionBody(checks, 'normalize_resource_uuid')).INVALID_RESOURCE_ID },
    payloadRefusal: { code: 'INVALID_RESPONSE', message: refusalsIn(functionBody(read('core/error.cpp'), 'invalid_response_error')).INVALID_RESPONSE },
    crashRefusals: refusalsIn(functionBody(crash, 'send_crash_report')),
    constants: {
      maxSafeInteger: Number(/kMaxSafeInteger\s*=\s*(\d+)/.exec(read('community/community_actions.hpp'))[1]),
      chatBodyMaxCharacters: Number(/kChatBodyMaxCharacters\s*=\s*(\d+)/.exec(actionsSource)[1]),
      reportReasonMaxBytes: Number(/kReportReasonMaxBytes\s*=\s*(\d+)/.exec(actionsSource)[1]),
    },
  };
}
