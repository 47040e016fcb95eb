import { interfaceZoom, usePage } from '../app/store';

// Width and height classes, from the layout size: the viewport divided by the interface zoom.
export type WidthClass = 'tight' | 'narrow' | 'wide';
export type HeightClass = 'short' | 'tall';

export function widthClass(viewportWidth: number, zoom: number): WidthClass {
  const w = viewportWidth / zoom;
  if (w < 760) return 'tight';
  if (w < 900) return 'narrow';
  return 'wide';
}

export function heightClass(viewportHeight: number, zoom: number): HeightClass {
  return viewportHeight / zoom < 680 ? 'short' : 'tall';
}

export function useWidthClass(): WidthClass {
  return usePage((s) => widthClass(s.viewport.width, interfaceZoom(s)));
}

export function useHeightClass(): HeightClass {
  return usePage((s) => heightClass(s.viewport.height, interfaceZoom(s)));
}
