// Whether a reply that lands now may still be applied: the page's one rule, for every load,
// reload and poll of the account's lists.
import { useState } from 'react';
import type { MutableRefObject } from 'react';

/** The lists the page asks for and keeps; a screen's own lists are named after it. */
export type Resource = 'friends' | 'blocks' | 'devices' | 'conversations' | 'history' | 'skin' | 'store' | 'orders';

/** Where a resource stood when a reply was asked for, or stands now. */
export interface Standing {
  /** The signed-in account (null: signed out). */
  account: string | null;
  /** How many times the resource was asked for (or its answers abandoned). */
  asks: number;
  /** How many times the page changed it itself (an action's success, a realtime event). */
  changes: number;
}

/**
 * "apply": the reply is the newest word on the resource. "drop": it is not the page's any more
 * (another account, the screen that asked is gone, or a newer ask will answer). "ask again": it
 * was asked before a change the page has since made or received, so it would undo that change;
 * nobody newer is asking, so the resource is asked for again.
 */
export type Verdict = 'apply' | 'drop' | 'ask again';

export function replyVerdict(asked: Standing, now: Standing, shown: boolean): Verdict {
  if (!shown || asked.account !== now.account || asked.asks !== now.asks) return 'drop';
  return asked.changes === now.changes ? 'apply' : 'ask again';
}

/** One ask of a resource, judged by the rule whenever its reply lands. */
export interface Ask {
  verdict(): Verdict;
}

export interface Replies {
  /** Marks an ask of the resource now; `shown` tells whether the screen that asks still shows it. */
  begin(resource: Resource, shown?: () => boolean): Ask;
  /**
   * Asks for the resource and hands the reply to `apply` when the rule lets it (asking again
   * after a change); true when it was applied. A failure reaches the caller only while the ask
   * would still have been applied; a dropped one's failure is nobody's.
   */
  ask<T>(resource: Resource, fetch: () => Promise<T>, apply: (value: T) => void, shown?: () => boolean): Promise<boolean>;
  /** The page changed the resource: what was asked before must not replace it. */
  changed(resource: Resource): void;
  /** The screen that asked left: whatever is in flight for the resource is dropped. */
  abandon(resource: Resource): void;
}

const always = () => true;

export function createReplies(accountRef: MutableRefObject<string | null>): Replies {
  const asks = new Map<Resource, number>();
  const changes = new Map<Resource, number>();
  const raise = (counts: Map<Resource, number>, resource: Resource) => counts.set(resource, (counts.get(resource) ?? 0) + 1);
  const standing = (resource: Resource): Standing => ({ account: accountRef.current, asks: asks.get(resource) ?? 0, changes: changes.get(resource) ?? 0 });

  const begin = (resource: Resource, shown: () => boolean = always): Ask => {
    raise(asks, resource);
    const asked = standing(resource);
    return { verdict: () => replyVerdict(asked, standing(resource), shown()) };
  };

  return {
    begin,
    async ask<T>(resource: Resource, fetch: () => Promise<T>, apply: (value: T) => void, shown: () => boolean = always) {
      for (;;) {
        const asked = begin(resource, shown);
        let value: T;
        try {
          value = await fetch();
        } catch (failure) {
          if (asked.verdict() === 'drop') return false;
          throw failure;
        }
        const verdict = asked.verdict();
        if (verdict === 'apply') {
          apply(value);
          return true;
        }
        if (verdict === 'drop') return false;
      }
    },
    changed: (resource) => void raise(changes, resource),
    abandon: (resource) => void raise(asks, resource),
  };
}

/** The page's one set of resources, made once for the root's life. */
export function useReplies(accountRef: MutableRefObject<string | null>): Replies {
  const [replies] = useState(() => createReplies(accountRef));
  return replies;
}
