import type { ReactNode } from 'react';
import { Check, CircleOff, Contrast, Flower2, HardDrive, Leaf, LogIn, LogOut, Monitor, Moon, ShieldAlert, ShieldCheck, SlidersHorizontal, Snowflake, Sparkles, Sun } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { PageHeading } from '../frame/PageHeading';
import { initials } from '../frame/initials';
import type { Device, DiagnosticsResult, NativeStatus, User } from '../native/types';
import { SkinHead } from '../profile/SkinHead';
import { formatDateTime } from '../state/format';
import type { Preferences, SeasonSetting, Theme } from '../state/preferences';
import { RESOLUTIONS, SPEED_LIMITS, concurrencyMaximum, deviceStanding, diagnosticsRows, gigabytes, memorySliderMax, parseResolution, seasonCaption } from './settingsRules';

const THEME_CHOICES: readonly [Theme, string, LucideIcon][] = [
  ['varn-dark', 'Varn Dark', Moon],
  ['varn-light', 'Varn Light', Sun],
  ['obsidian', 'Obsidian', Contrast],
];

const SEASON_CHOICES: readonly [SeasonSetting, string, LucideIcon][] = [
  ['off', 'Выкл', CircleOff],
  ['auto', 'Авто', Sparkles],
  ['winter', 'Зима', Snowflake],
  ['spring', 'Весна', Flower2],
  ['summer', 'Лето', Sun],
  ['autumn', 'Осень', Leaf],
];

interface SettingsPageProps {
  prefs: Preferences;
  onPrefs: (next: Preferences) => void;
  status: NativeStatus;
  api: boolean;
  present: boolean;
  user: User | null;
  skin: string | null;
  devices: readonly Device[];
  diagnostics: DiagnosticsResult | null;
  onRevoke: (device: Device) => void;
  onLogout: () => void;
  /** True while the sign-out runs. */
  signingOut: boolean;
  onSignIn: () => void;
  onDiagnostics: () => void;
  /** True while the diagnostics run. */
  diagnosing: boolean;
  /** The security and profile panel, shown for a signed-in player. */
  securityPanel: ReactNode;
}

function Heading({ icon: Icon, title }: { icon: LucideIcon; title: string }) {
  return (
    <h2 className="row">
      <Icon size={18} />
      {title}
    </h2>
  );
}

export function SettingsPage(p: SettingsPageProps) {
  const { prefs, status } = p;
  const set = <K extends keyof Preferences>(key: K, value: Preferences[K]) => p.onPrefs({ ...prefs, [key]: value });
  const concurrencyMax = concurrencyMaximum(status.downloadConcurrencyMax);
  const concurrency = Math.min(prefs.downloadConcurrency, concurrencyMax);

  return (
    <>
      <PageHeading title="Как тебе удобно" caption="Настройки" detail="Твой лаунчер, твои привычки." />
      <div className="settings-grid">
        <section className="panel stack">
          <Heading icon={Sun} title="Внешний вид" />
          <div className="theme-options">
            {THEME_CHOICES.map(([value, label, Icon]) => (
              <button type="button" key={value} className={prefs.theme === value ? 'theme-card selected' : 'theme-card'} onClick={() => set('theme', value)}>
                <Icon size={22} />
                <span>{label}</span>
                {prefs.theme === value && <Check size={14} />}
              </button>
            ))}
          </div>
          <label className="checkbox">
            <input type="checkbox" checked={prefs.reducedMotion} onChange={(event) => set('reducedMotion', event.target.checked)} />
            Отключить анимацию
          </label>
          <div className="stack season-picker">
            <span className="setting-label">Сезонное оформление</span>
            <div className="theme-options season-options">
              {SEASON_CHOICES.map(([value, label, Icon]) => (
                <button
                  type="button"
                  key={value}
                  className={`theme-card season-card season-card-${value}${prefs.season === value ? ' selected' : ''}`}
                  onClick={() => set('season', value)}
                >
                  <Icon size={20} />
                  <span>{label}</span>
                  {prefs.season === value && <Check size={14} />}
                </button>
              ))}
            </div>
            <p className="muted">{seasonCaption(prefs.season)}</p>
          </div>
        </section>

        <section className="panel stack">
          <Heading icon={SlidersHorizontal} title="Запуск игры" />
          <label>
            <span>
              Оперативная память <span className="setting-value">{gigabytes(prefs.memoryMb)}</span>
            </span>
            <input
              type="range"
              aria-label="Оперативная память"
              min={1024}
              max={memorySliderMax(status.physicalMemoryMb)}
              step={1024}
              value={prefs.memoryMb}
              onChange={(event) => set('memoryMb', Number(event.target.value))}
            />
          </label>
          <label>
            Разрешение
            <select
              value={`${prefs.width}x${prefs.height}`}
              onChange={(event) => {
                const { width, height } = parseResolution(event.target.value);
                p.onPrefs({ ...prefs, width, height });
              }}
            >
              {RESOLUTIONS.map((choice) => (
                <option key={choice.value} value={choice.value}>
                  {choice.label}
                </option>
              ))}
            </select>
          </label>
          <label className="checkbox">
            <input type="checkbox" checked={prefs.fullscreen} onChange={(event) => set('fullscreen', event.target.checked)} />
            Полноэкранный режим
          </label>
          <label>
            Канал обновлений
            <select
              value={prefs.channel}
              disabled
              title="Появится после подключения сервера обновлений"
              onChange={(event) => set('channel', event.target.value === 'beta' ? 'beta' : 'stable')}
            >
              <option value="stable">Stable — стабильный</option>
              <option value="beta">Beta — предварительный</option>
            </select>
          </label>
          <p className="muted">
            Канал обновлений станет доступен после подключения подписанного сервера обновлений. Java и обязательные параметры определяет выбранная сборка.
          </p>
        </section>

        <section className="panel stack">
          <Heading icon={HardDrive} title="Загрузка" />
          <label>
            <span>
              Параллельные загрузки <span className="setting-value">{concurrency}</span>
            </span>
            <input
              type="range"
              aria-label="Параллельные загрузки"
              min={1}
              max={concurrencyMax}
              step={1}
              value={concurrency}
              disabled={concurrencyMax < 2}
              onChange={(event) => set('downloadConcurrency', Number(event.target.value))}
            />
          </label>
          <label>
            Ограничение скорости
            <select value={String(prefs.downloadLimitKib)} onChange={(event) => set('downloadLimitKib', Number(event.target.value))}>
              {SPEED_LIMITS.map((choice) => (
                <option key={choice.value} value={choice.value}>
                  {choice.label}
                </option>
              ))}
            </select>
          </label>
          <p className="muted">Остановленная загрузка продолжится с места паузы: проверенные файлы и частичные данные сохраняются, каждый файл сверяется по SHA-256.</p>
        </section>

        <section className="panel stack">
          <Heading icon={ShieldCheck} title="Аккаунт и устройства" />
          {p.user ? (
            <>
              <div className="row">
                {p.skin ? <SkinHead png={p.skin} className="avatar avatar-skin" /> : <span className="avatar">{initials(p.user.username)}</span>}
                <div>
                  <strong>{p.user.username}</strong>
                  <p className="muted">
                    {p.user.rank ?? ''} • {p.user.email_verified === true ? 'Email подтверждён' : 'Email ожидает подтверждения'}
                  </p>
                </div>
              </div>
              {p.devices.length === 0 ? (
                <p className="muted">Список устройств пока недоступен.</p>
              ) : (
                p.devices.map((device) => (
                  <div className="device row spaced" key={device.id}>
                    <div>
                      <strong>{device.name}</strong>
                      <p className="muted">
                        {device.os ?? ''} • {formatDateTime(device.last_seen_at ?? '')}
                      </p>
                    </div>
                    <div className="row">
                      <span className="pill">{deviceStanding(device)}</span>
                      {!device.revoked_at && (
                        <button type="button" className="icon-button" aria-label={`Отозвать устройство ${device.name}`} onClick={() => p.onRevoke(device)}>
                          <ShieldAlert size={16} />
                        </button>
                      )}
                    </div>
                  </div>
                ))
              )}
              <button type="button" className="secondary" disabled={p.signingOut} onClick={p.onLogout}>
                <LogOut size={16} />
                Выйти из аккаунта
              </button>
            </>
          ) : (
            <>
              <p className="muted">Войди, чтобы управлять своим профилем и устройствами.</p>
              <button type="button" className="primary" onClick={p.onSignIn}>
                <LogIn size={16} />
                Войти в аккаунт
              </button>
            </>
          )}
        </section>

        {p.user && p.securityPanel}

        <section className="panel stack">
          <Heading icon={Monitor} title="Состояние лаунчера" />
          <div className="status-rows">
            <div>
              <span className="muted">Версия</span>
              <span>{status.version || '—'}</span>
            </div>
            <div>
              <span className="muted">Подключение</span>
              <span>{p.api ? 'Сервер аккаунтов настроен' : 'Ожидает настройки проекта'}</span>
            </div>
            <div>
              <span className="muted">Сборки игры</span>
              <span>{status.configured ? 'Настроены' : 'Ожидают ключа подписи'}</span>
            </div>
          </div>
          <button type="button" className="secondary" disabled={!p.present || p.diagnosing} onClick={p.onDiagnostics}>
            <HardDrive size={16} />
            Провести диагностику
          </button>
          {p.diagnostics && (
            <div className="diagnostics">
              {diagnosticsRows(p.diagnostics).map(([label, value]) => (
                <div key={label}>
                  <small className="muted">{label}</small>
                  <small>{value}</small>
                </div>
              ))}
            </div>
          )}
          <p className="muted">Загружаются только проверенные файлы из источников, утверждённых владельцем.</p>
        </section>
      </div>
    </>
  );
}
