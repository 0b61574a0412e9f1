import { describe, expect, it } from 'vitest';
import type { OperationSnapshot } from '../native/types';
import { cancelLabel, isLaunchActive, playLabel, progressView } from './launchStates';

const MIB = 1048576;
const snapshot = (change: Partial<OperationSnapshot>): OperationSnapshot => ({ state: 'downloading', completedBytes: 0, totalBytes: 0, message: '', ...change });

describe('progressView', () => {
  it.each<[string, Partial<OperationSnapshot>, ReturnType<typeof progressView>]>([
    ['checking without a total', { state: 'checking' }, { text: 'Проверка файлов', percent: '', bytesLine: undefined }],
    ['half downloaded with speed and time',
      { completedBytes: 100 * MIB, totalBytes: 200 * MIB, bytesPerSecond: 5 * MIB, etaSeconds: 19.2 },
      { text: 'Загрузка сборки', percent: '50%', bytesLine: '100.0 МБ / 200.0 МБ • 5.0 МБ/с • ~20 сек.' }],
    ['more done than the total', { completedBytes: 300, totalBytes: 200 }, { text: 'Загрузка сборки', percent: '100%', bytesLine: '0.0 МБ / 0.0 МБ' }],
    ['no speed and no time', { completedBytes: MIB, totalBytes: 3 * MIB, bytesPerSecond: 0, etaSeconds: null }, { text: 'Загрузка сборки', percent: '33%', bytesLine: '1.0 МБ / 3.0 МБ' }],
    ['stalled: no time left at speed 0', { completedBytes: MIB, totalBytes: 3 * MIB, bytesPerSecond: 0, etaSeconds: 8 }, { text: 'Загрузка сборки', percent: '33%', bytesLine: '1.0 МБ / 3.0 МБ' }],
    ['the native message first', { state: 'preparing', message: 'Готовим Java' }, { text: 'Готовим Java', percent: '', bytesLine: undefined }],
  ])('%s', (_name, change, expected) => {
    expect(progressView(snapshot(change))).toEqual(expected);
  });
});

describe('launch state tables', () => {
  it.each([
    ['idle', 'Играть', false],
    ['checking', 'Проверка файлов', true],
    ['java', 'Подготовка Java', true],
    ['launching', 'Запуск игры', true],
    ['starting', 'Запуск игры', true],
    ['running', 'Игра запущена', false],
    ['crashed', 'Игра завершилась с ошибкой', false],
    ['failed', 'Повторить запуск', false],
    ['cancelled', 'Продолжить', false],
    ['mystery', 'Играть', false],
    ['constructor', 'Играть', false],
  ])('%s: label %s, active %s', (state, label, active) => {
    expect(playLabel(state)).toBe(label);
    expect(isLaunchActive(state)).toBe(active);
  });

  it('pauses a download and cancels everything else', () => {
    expect(cancelLabel('downloading')).toBe('Пауза');
    expect(cancelLabel('checking')).toBe('Отменить');
  });
});
