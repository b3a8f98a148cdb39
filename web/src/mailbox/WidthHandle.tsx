import { useRef } from 'preact/hooks';

/**
 * A column's width handle: dragging sets the width, Arrow Left and Arrow Right
 * move it by one step. The caller keeps the width within its range.
 */
export function WidthHandle({
  label,
  value,
  min,
  max,
  step,
  className,
  onChange,
  onResizing,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  className: string;
  onChange: (width: number) => void;
  onResizing: (active: boolean) => void;
}) {
  const drag = useRef<{ startX: number; startWidth: number; pointer: number } | null>(null);
  return (
    <div
      class={`sp-width-handle ${className}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      tabIndex={0}
      onKeyDown={(event) => {
        if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
        event.preventDefault();
        onChange(value + (event.key === 'ArrowRight' ? step : -step));
      }}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        drag.current = { startX: event.clientX, startWidth: value, pointer: event.pointerId };
        (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
        onResizing(true);
      }}
      onPointerMove={(event) => {
        const current = drag.current;
        if (!current || current.pointer !== event.pointerId) return;
        onChange(current.startWidth + (event.clientX - current.startX));
      }}
      onPointerUp={(event) => {
        if (!drag.current) return;
        drag.current = null;
        (event.currentTarget as HTMLElement).releasePointerCapture?.(event.pointerId);
        onResizing(false);
      }}
      onPointerCancel={() => {
        if (!drag.current) return;
        drag.current = null;
        onResizing(false);
      }}
    />
  );
}
