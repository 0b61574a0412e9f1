// A small landscape drawn in code: the cover of server cards and the hero's pillars.
// Each copy names its own gradients: a reference into a copy that is not displayed
// (the hero's art on a narrow window) would draw nothing.
import { useState } from 'react';

let copies = 0;

export function SceneArt() {
  const [n] = useState(() => (copies += 1));
  const sky = `varn-sky-${n}`;
  const ground = `varn-ground-${n}`;
  const shade = `varn-shade-${n}`;
  return (
    <svg className="scene" viewBox="0 0 900 480" preserveAspectRatio="xMidYMid slice" aria-hidden="true">
      <defs>
        <linearGradient id={sky} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#6d827d" />
          <stop offset="1" stopColor="#243b36" />
        </linearGradient>
        <linearGradient id={ground} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#677657" />
          <stop offset="1" stopColor="#273c2d" />
        </linearGradient>
        <linearGradient id={shade} x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stopColor="#0d1215" stopOpacity="0.8" />
          <stop offset="1" stopColor="#0d1215" stopOpacity="0" />
        </linearGradient>
      </defs>
      <path fill={`url(#${sky})`} d="M0 0h900v480H0z" />
      <path fill="#c6bda0" opacity="0.4" d="M660 65h44v44h-44z" />
      <path fill="#52685e" d="M0 240v-45h80v-48h55v32h62v-69h65v92h66v-42h56v68h43v-25h62v-63h62v-48h66v65h70v40h74v-33h57v55h83v24z" />
      <path fill="#354e43" d="M0 290v-53h51v-70h20v-30h32v30h21v58h90v-67h50v86h127v-26h40v-37h55v81h82v-58h76v-62h39v28h44v80h69v-40h38v-67h35v127h56v35z" />
      <path fill={`url(#${ground})`} d="M0 300l580-110 320 95v195H0z" />
      <path fill="#7e7559" d="M475 480l-94-50 215-157 24 15-120 159 194 33z" />
      <g transform="translate(523 149)">
        <path fill="#b7a181" d="M0 70l90-40 90 45v113l-90 35L0 177z" />
        <path fill="#877a64" d="M90 110l90-35v113l-90 35z" />
        <path fill="#584d42" d="M-18 72L82 0l114 64-99 49z" />
        <path fill="#8b7760" d="M82 0l-6 38 121 40V64z" />
        <path fill="#c5b697" d="M15 78l74 32v26L15 107zm0 47l74 32v26l-74-30z" />
        <path fill="#3d4139" d="M31 98l20 8v24l-20-8zm0 47l20 9v24l-20-8zm81-12l29-11v28l-29 11zm0 39l29-10v37l-29 11z" />
        <path fill="#e6c383" d="M35 103l12 5v15l-12-5z" />
      </g>
      <g transform="translate(723 255)">
        <path fill="#b3a07c" d="M0 42l58-24 56 29v77l-58 26-56-29z" />
        <path fill="#86765a" d="M58 67l56-20v77l-58 26z" />
        <path fill="#5b5144" d="M-12 39L55 0l73 38-70 31z" />
        <path fill="#3e4038" d="M23 67l15 8v23l-15-7z" />
      </g>
      <path fill="#284832" d="M435 207h13v178h-13zM386 285v-47h26v-36h61v36h23v47zM844 284h12v142h-12zM810 331v-45h28v-26h38v26h25v45z" />
      <path fill="#8b9165" d="M550 384h25v12h-25zm198 52h30v13h-30zm-231-73h13v9h-13z" />
      <path fill={`url(#${shade})`} d="M0 0h900v480H0z" />
    </svg>
  );
}
