// A skin file as the player chose it: checked by type and size before it is read, by its
// dimensions once decoded.

export const SKIN_MAX_BYTES = 32768;
export const SKIN_FILE_REFUSED_TEXT = 'Нужен PNG 64×64 или 64×32 размером до 32 КБ.';
export const SKIN_READ_FAILED_TEXT = 'Не удалось прочитать файл.';
export const SKIN_SIZE_REFUSED_TEXT = 'Скин должен быть 64×64 или 64×32.';
export const SKIN_DECODE_FAILED_TEXT = 'Файл не является корректным PNG.';

export function skinFileAcceptable(file: Pick<File, 'type' | 'size'>): boolean {
  return file.type === 'image/png' && file.size <= SKIN_MAX_BYTES;
}

export function skinDimensionsAcceptable(width: number, height: number): boolean {
  return width === 64 && (height === 64 || height === 32);
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error(SKIN_READ_FAILED_TEXT)));
    reader.onerror = () => reject(new Error(SKIN_READ_FAILED_TEXT));
    reader.readAsDataURL(file);
  });
}

function decode(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(SKIN_DECODE_FAILED_TEXT));
    image.src = url;
  });
}

/** The base64 text of an acceptable skin file; fails with the text to show otherwise. */
export async function readSkinFile(file: File): Promise<string> {
  if (!skinFileAcceptable(file)) throw new Error(SKIN_FILE_REFUSED_TEXT);
  const url = await readAsDataUrl(file);
  const image = await decode(url);
  if (!skinDimensionsAcceptable(image.naturalWidth, image.naturalHeight)) throw new Error(SKIN_SIZE_REFUSED_TEXT);
  return url.slice(url.indexOf(',') + 1);
}
