// The metadata axes of the EXIF Explorer and how their values read.

export const axes: { id: string; label: string }[] = [
  { id: 'aperture', label: 'Aperture' },
  { id: 'camera', label: 'Camera' },
  { id: 'date', label: 'Capture date' },
  { id: 'exposure', label: 'Exposure (log₂ s)' },
  { id: 'focal', label: 'Focal length' },
  { id: 'hour', label: 'Hour of day' },
  { id: 'iso', label: 'ISO' },
];
export const resolutions = [20, 30, 40, 50, 60, 70, 80];

// An axis label inside a sentence; ISO stays in capitals.
export const inSentence = (label: string) => (label === 'ISO' ? label : label.toLowerCase());

export function axisLabel(id: string): string {
  return axes.find((a) => a.id === id)?.label ?? id;
}

// An axis value as the user reads it.
export function axisValue(axis: string, v: number, cameras: string[]): string {
  switch (axis) {
    case 'aperture': return `f/${Number(v.toFixed(1))}`;
    case 'focal': return `${Math.round(v)} mm`;
    case 'iso': return `ISO ${Math.round(v)}`;
    case 'exposure': {
      const s = 2 ** v;
      return s >= 1 ? `${Number(s.toFixed(1))} s` : `1/${Math.round(1 / s)} s`;
    }
    case 'hour': {
      const hour = Math.floor(v);
      return `${String(hour).padStart(2, '0')}:${String(Math.floor((v - hour) * 60)).padStart(2, '0')}`;
    }
    case 'date': return new Date(v * 86400000).toISOString().slice(0, 10);
    case 'camera': return cameras[Math.min(Math.max(Math.round(v), 0), cameras.length - 1)] ?? '';
    default: return String(Number(v.toFixed(2)));
  }
}
