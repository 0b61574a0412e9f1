import { useEffect, useRef } from 'react';

interface SkinHeadProps {
  /** Base64 text of the skin's PNG. */
  png: string;
  className?: string;
}

/** The face of a skin, with its hat layer over it, drawn pixel for pixel onto 64 × 64. */
export function SkinHead({ png, className = 'skin-head' }: SkinHeadProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let current = true;
    const image = new Image();
    image.onload = () => {
      const context = current ? canvas.current?.getContext('2d') : null;
      if (!context) return;
      context.imageSmoothingEnabled = false;
      context.clearRect(0, 0, 64, 64);
      context.drawImage(image, 8, 8, 8, 8, 0, 0, 64, 64);
      context.drawImage(image, 40, 8, 8, 8, 0, 0, 64, 64);
    };
    image.src = `data:image/png;base64,${png}`;
    return () => {
      current = false;
      image.onload = null;
    };
  }, [png]);
  return <canvas ref={canvas} className={className} width={64} height={64} role="img" aria-label="Голова скина" />;
}
