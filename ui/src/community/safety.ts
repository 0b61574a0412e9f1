// The actions on another player or a device that need the player's confirmation first.

export type SafetyAction =
  | { kind: 'report'; name: string; messageId: string }
  | { kind: 'block'; name: string; userId: string }
  | { kind: 'unfriend'; name: string; userId: string }
  | { kind: 'device'; name: string; deviceId: string; current: boolean };

export const REASON_MAX_BYTES = 500;
const encoder = new TextEncoder();

/** The reason's size as the launcher counts it: bytes of UTF-8, once trimmed. */
export function reasonBytes(reason: string): number {
  return encoder.encode(reason.trim()).length;
}

/** A report's reason: at least 3 UTF-16 units once trimmed, at most 500 bytes of UTF-8. */
export function reasonValid(reason: string): boolean {
  return reason.trim().length >= 3 && reasonBytes(reason) <= REASON_MAX_BYTES;
}

export function safetyTitle(action: SafetyAction): string {
  switch (action.kind) {
    case 'report':
      return 'Сообщить о нарушении';
    case 'block':
      return 'Заблокировать игрока';
    case 'unfriend':
      return 'Удалить из друзей';
    case 'device':
      return 'Отозвать устройство';
  }
}

export function safetyExplanation(action: SafetyAction): string {
  switch (action.kind) {
    case 'report':
      return `Жалоба на сообщение от ${action.name} будет отправлена команде проекта.`;
    case 'block':
      return `${action.name} будет удалён из друзей. Новые сообщения между вами станут недоступны.`;
    case 'unfriend':
      return `${action.name} исчезнет из списка друзей. Отправить запрос снова можно в любой момент.`;
    case 'device':
      return `Сессии устройства «${action.name}» и ещё не использованные билеты входа будут отозваны.${action.current ? ' Вы выйдете из аккаунта на этом устройстве.' : ''}`;
  }
}

export const SAFETY_NOTICES: Record<SafetyAction['kind'], string> = {
  report: 'Жалоба отправлена команде.',
  block: 'Игрок заблокирован.',
  unfriend: 'Игрок удалён из друзей.',
  device: 'Устройство отозвано.',
};

export const SAFETY_FAILED_TEXT = 'Действие не выполнено.';
export const SIGN_IN_FIRST_TEXT = 'Войдите в аккаунт.';
