import { useCallback, useEffect, useRef, useState } from 'react';
import type { MutableRefObject } from 'react';
import type { FormEvent } from 'react';
import { Bell, BellOff, Copy, ExternalLink, KeyRound, Mail, Send, Shirt, Trash, Unlink, Upload } from 'lucide-react';
import { MicrosoftSignIn } from '../auth/MicrosoftSignIn';
import { initials } from '../frame/initials';
import { LauncherApi } from '../native/api';
import type { Replies, Resource } from '../state/replies';
import { useInFlight } from '../state/useInFlight';
import { useMounted } from '../state/useScreenShows';
import type { SkinModel, SkinRecord, User } from '../native/types';
import { readSkinFile } from './readSkinFile';
import { SkinHead } from './SkinHead';

interface TelegramStatus {
  available?: boolean;
  linked?: boolean;
  alerts?: boolean;
}

interface TelegramCode {
  code: string;
  deep_link?: string | null;
  expires_at?: string | number;
}

interface SecurityProfilePanelProps {
  user: User;
  /** The signed-in account now; the panel is made afresh for each account (keyed by its id). */
  accountRef: MutableRefObject<string | null>;
  microsoft: boolean;
  onUser: (user: User) => void;
  onNotice: (text: string) => void;
  onChanged: () => Promise<void>;
  /** The account's skin record, as the root keeps it for the avatar too. */
  skin: SkinRecord | null;
  /** Reads the skin again through the page's rule; its failure reaches the caller. */
  loadSkin: (shown: () => boolean) => Promise<boolean>;
  /** The skin was deleted. */
  onSkinRemoved: () => void;
  replies: Replies;
}

const record = (value: unknown): Record<string, unknown> | null => (value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null);

/** E-mail confirmation, password, Microsoft and Telegram links and the skin of the signed-in player. */
export function SecurityProfilePanel({ user, accountRef, microsoft, skin: skinRecord, loadSkin: readSkin, onSkinRemoved, replies, ...given }: SecurityProfilePanelProps) {
  // The Microsoft link's answer is a session, judged by the account it was linked for.
  const account = user.id;
  const onUser = (next: User) => {
    if (accountRef.current !== account) return false;
    given.onUser(next);
    return true;
  };
  const [error, setError] = useState('');
  const [emailCode, setEmailCode] = useState('');
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  // A failed read hides the skin here; the avatar keeps what it shows.
  const [skinUnread, setSkinUnread] = useState(false);
  const skin = skinUnread ? null : skinRecord;
  const [model, setModel] = useState<SkinModel>('classic');
  const [microsoftOpen, setMicrosoftOpen] = useState(false);
  const [telegram, setTelegram] = useState<TelegramStatus | null>(null);
  const [linkCode, setLinkCode] = useState<TelegramCode | null>(null);
  const licensed = user.account_type !== 'offline';

  // One panel action at a time.
  const inFlight = useInFlight();
  const busy = inFlight.held('panel');
  const runPanelAction = (action: () => Promise<unknown>) =>
    inFlight.run('panel', async () => {
      setError('');
      try {
        await action();
      } catch (failure) {
        setError(failure instanceof Error ? failure.message : 'Не удалось выполнить действие.');
      }
    });

  const shown = useMounted();
  const loadSkin = useCallback(async () => {
    try {
      if (await readSkin(shown)) setSkinUnread(false);
    } catch {
      if (shown()) setSkinUnread(true);
    }
  }, [readSkin, shown]);
  // A record that came back sets the model of the next upload.
  const recordModel = skinRecord?.model;
  useEffect(() => {
    if (recordModel === 'classic' || recordModel === 'slim') setModel(recordModel as SkinModel);
  }, [recordModel]);
  /**
   * One native call of the panel, through the page's one path for actions: its success (with
   * `still`, for what follows it) while the panel shows for the account that sent it, else null;
   * its failure is thrown for the panel's error line.
   */
  const send = async <T,>(call: () => Promise<T>, changes: readonly Resource[] = []) => {
    const answer = await replies.act(call, { changes, shown });
    if (answer.outcome === 'failed') throw answer.failure;
    return answer.outcome === 'done' ? answer : null;
  };
  /** A notice of this panel's account, after the steps that followed its success. */
  const notice = (done: { still: () => boolean }, text: string) => {
    if (done.still()) given.onNotice(text);
  };

  const loadTelegram = useCallback(async () => {
    try {
      await replies.ask('telegram', () => LauncherApi.query('telegram'), (reply) => setTelegram(record(reply) as TelegramStatus | null), shown);
    } catch {
      setTelegram(null);
    }
  }, [replies, shown]);

  // Each account reads its own records.
  useEffect(() => {
    void loadSkin();
    void loadTelegram();
  }, [loadSkin, loadTelegram]);

  const verifyEmail = (event: FormEvent) => {
    event.preventDefault();
    void runPanelAction(async () => {
      const done = await send(() => LauncherApi.verifyCode('email', emailCode));
      if (!done) return;
      setEmailCode('');
      await given.onChanged();
      notice(done, 'Email подтверждён.');
    });
  };

  const changePassword = (event: FormEvent) => {
    event.preventDefault();
    void runPanelAction(async () => {
      try {
        const done = await send(() => LauncherApi.changePassword(current, next));
        if (!done) return;
        notice(done, 'Пароль изменён. Остальные устройства вышли из аккаунта.');
        await given.onChanged();
      } finally {
        setCurrent('');
        setNext('');
      }
    });
  };

  const fileInput = useRef<HTMLInputElement>(null);
  const chooseFile = (input: HTMLInputElement) => {
    const file = input.files?.[0];
    // Emptied at once, so the same file chosen again is uploaded again.
    input.value = '';
    if (!file) return;
    void runPanelAction(async () => {
      const png = await readSkinFile(file);
      const done = await send(() => LauncherApi.uploadSkin(model, png), ['skin']);
      if (!done) return;
      await loadSkin();
      notice(done, 'Скин обновлён.');
    });
  };

  const copyCommand = async (code: string) => {
    try {
      await navigator.clipboard.writeText(`/link ${code}`);
      given.onNotice('Команда скопирована.');
    } catch {
      setError('Не удалось скопировать.');
    }
  };

  return (
    <section className="panel stack" aria-busy={busy}>
      <h2 className="row">
        <KeyRound size={18} />
        Безопасность и профиль
      </h2>
      {error !== '' && (
        <p className="error" role="alert">
          {error}
        </p>
      )}

      {user.email_verified === false && (
        <form className="stack" onSubmit={verifyEmail}>
          <p className="row">
            <Mail size={16} />
            Email не подтверждён. Введите код из письма.
          </p>
          <input
            aria-label="Код подтверждения email"
            required
            maxLength={64}
            autoComplete="one-time-code"
            spellCheck={false}
            value={emailCode}
            onChange={(event) => setEmailCode(event.target.value)}
          />
          <div className="row">
            <button type="submit" className="primary" disabled={busy}>
              Подтвердить
            </button>
            <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(async () => {
              const done = await send(() => LauncherApi.resendVerification());
              if (done) notice(done, 'Новое письмо отправлено.');
            })}>
              Отправить снова
            </button>
          </div>
        </form>
      )}

      <form className="stack" aria-label="Смена пароля" onSubmit={changePassword}>
        <h3>Смена пароля</h3>
        <label>
          Текущий пароль
          <input type="password" autoComplete="current-password" required maxLength={256} value={current} onChange={(event) => setCurrent(event.target.value)} />
        </label>
        <label>
          Новый пароль
          <input type="password" autoComplete="new-password" required minLength={12} maxLength={256} value={next} onChange={(event) => setNext(event.target.value)} />
        </label>
        <button type="submit" className="secondary" disabled={busy}>
          Сменить пароль
        </button>
      </form>

      <div className="stack">
        <h3>Microsoft</h3>
        {licensed ? (
          <div className="row spaced">
            <span>Лицензионный аккаунт привязан.</span>
            <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(async () => {
              const done = await send(() => LauncherApi.microsoftUnlink());
              if (!done) return;
              await given.onChanged();
              notice(done, 'Microsoft отвязан. Вход по паролю сохранён.');
            })}>
              <Unlink size={16} />
              Отвязать
            </button>
          </div>
        ) : microsoftOpen ? (
          <MicrosoftSignIn
            onBack={() => setMicrosoftOpen(false)}
            onUser={(linked, text) => {
              setMicrosoftOpen(false);
              if (!onUser(linked)) return;
              given.onNotice(text);
              void loadSkin();
            }}
            onError={(text) => {
              if (text === '') return;
              setError(text);
              setMicrosoftOpen(false);
            }}
          />
        ) : (
          <div className="row spaced">
            <span>{microsoft ? 'Привяжите лицензию Minecraft, чтобы входить через Microsoft.' : 'Вход через Microsoft ещё не настроен владельцем проекта.'}</span>
            <button type="button" className="secondary" disabled={!microsoft || busy} onClick={() => {
              setError('');
              setMicrosoftOpen(true);
            }}>
              <ExternalLink size={16} />
              Привязать
            </button>
          </div>
        )}
      </div>

      {telegram && (
        <div className="stack">
          <h3 className="row">
            <Send size={16} />
            Telegram
          </h3>
          {!telegram.available ? (
            <p className="muted">Бот проекта ещё не подключён.</p>
          ) : telegram.linked ? (
            <div className="row spaced">
              <span>Привязан. {telegram.alerts ? 'Оповещения о входах и смене пароля приходят в Telegram.' : 'Оповещения выключены.'}</span>
              <div className="row">
                <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(async () => {
                  if (await send(() => LauncherApi.action('telegram_alerts', { alerts: !telegram.alerts }))) await loadTelegram();
                })}>
                  {telegram.alerts ? <BellOff size={16} /> : <Bell size={16} />}
                  {telegram.alerts ? 'Выключить' : 'Включить'}
                </button>
                <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(async () => {
                  const done = await send(() => LauncherApi.action('telegram_unlink', {}));
                  if (!done) return;
                  setLinkCode(null);
                  await loadTelegram();
                  notice(done, 'Telegram отвязан.');
                })}>
                  <Unlink size={16} />
                  Отвязать
                </button>
              </div>
            </div>
          ) : linkCode ? (
            <div className="stack telegram-code">
              <p>{linkCode.deep_link ? 'Откройте бота и нажмите «Start» — или отправьте ему команду:' : 'Отправьте боту проекта команду:'}</p>
              <div className="row">
                <code>/link {linkCode.code}</code>
                <button type="button" className="icon-button" aria-label="Скопировать команду" onClick={() => void copyCommand(linkCode.code)}>
                  <Copy size={16} />
                </button>
              </div>
              <div className="row">
                {linkCode.deep_link && (
                  <button type="button" className="primary" disabled={busy} onClick={() => void runPanelAction(() => send(() => LauncherApi.action('telegram_open', { url: linkCode.deep_link })))}>
                    <ExternalLink size={16} />
                    Открыть бота
                  </button>
                )}
                <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(loadTelegram)}>
                  Я привязал
                </button>
              </div>
              <p className="muted">Код одноразовый, действует до {linkCode.expires_at === undefined ? '—' : new Date(linkCode.expires_at).toLocaleTimeString('ru-RU')}.</p>
            </div>
          ) : (
            <div className="row spaced">
              <span>Получайте в Telegram оповещения о входах с новых устройств, смене пароля и покупках.</span>
              <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(async () => {
                const done = await send(() => LauncherApi.action('telegram_link', {}));
                const reply = record(done?.reply);
                if (reply && typeof reply.code === 'string') setLinkCode(reply as unknown as TelegramCode);
              })}>
                <Send size={16} />
                Привязать
              </button>
            </div>
          )}
        </div>
      )}

      <div className="stack">
        <h3 className="row">
          <Shirt size={16} />
          Скин
        </h3>
        <div className="row">
          {skin?.png_base64 ? <SkinHead png={skin.png_base64} /> : <span className="skin-head avatar">{initials(user.username)}</span>}
          <div className="stack">
            <span>{skin ? (skin.source === 'microsoft' ? 'Скин из лицензии Minecraft' : 'Загруженный скин') : 'Используется стандартный скин'}</span>
            <span className="muted">Модель для следующей загрузки:</span>
            <div className="row" role="radiogroup" aria-label="Модель для загружаемого скина">
              {(['classic', 'slim'] as const).map((value) => (
                <label key={value} className="checkbox">
                  <input type="radio" name="skin-model" value={value} checked={model === value} onChange={() => setModel(value)} />
                  {value === 'classic' ? 'Classic' : 'Slim'}
                </label>
              ))}
            </div>
          </div>
        </div>
        <div className="row">
          {/* A real button (reachable by Tab) that opens the chooser of the hidden file input. */}
          <button type="button" className="secondary upload-skin" disabled={busy} onClick={() => fileInput.current?.click()}>
            <Upload size={16} />
            Загрузить PNG
          </button>
          <input ref={fileInput} type="file" accept="image/png" hidden tabIndex={-1} disabled={busy} onChange={(event) => chooseFile(event.currentTarget)} />
          {skin && (
            <button type="button" className="secondary" disabled={busy} onClick={() => void runPanelAction(async () => {
              const done = await send(() => LauncherApi.deleteSkin(), ['skin']);
              if (!done) return;
              onSkinRemoved();
              setSkinUnread(false);
              notice(done, 'Скин удалён.');
            })}>
              <Trash size={16} />
              Удалить
            </button>
          )}
        </div>
      </div>
    </section>
  );
}
