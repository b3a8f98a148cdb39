import { usePageHiddenFlag } from './visibility';

/** Six rounded tiles in two rows of three, the mark of the start-up steps. */
export function TileIcon({ class: className, size = 24 }: { class?: string; size?: number }) {
  const tiles = [0, 1, 2].flatMap((column) => [0, 1].map((row) => ({ column, row })));
  return (
    <svg class={className} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {tiles.map(({ column, row }) => (
        <rect
          key={`${column}-${row}`}
          class="tile"
          x={3 + column * 6.5}
          y={6.5 + row * 6.5}
          width="5"
          height="5"
          rx="1.4"
          fill={row === 0 ? '#22D3D8' : '#238BEB'}
          opacity="0.74"
        />
      ))}
    </svg>
  );
}

/** The small busy indicator shared by the splash, the settings and the update window. */
export function TileSpinner({
  busy,
  size = 20,
  reducedMotion = false,
}: {
  busy: boolean;
  size?: number;
  reducedMotion?: boolean;
}) {
  const hidden = usePageHiddenFlag();
  return (
    <span
      class="tile-spinner"
      data-state={busy ? 'busy' : 'idle'}
      data-visual-paused={busy && hidden ? 'true' : undefined}
      data-reduced-motion={reducedMotion ? 'true' : undefined}
      style={{ width: `${size}px`, height: `${size}px` }}
    >
      <TileIcon size={size} />
    </span>
  );
}
