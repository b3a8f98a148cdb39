import { BLOSSOMS, FALLEN_LEAVES, leavesFor, SNOW_DOTS, type Leaf } from './treeData';
import { polishSeasonName, type Season } from './season';

const LEAF_PATH = 'M0 -9 C6 -6 7 3 0 9 C-7 3 -6 -6 0 -9 Z';

function LeafShape({ leaf }: { leaf: Leaf }) {
  const [x, y, rotation, scale, tone] = leaf;
  return (
    <path
      class={`tree-leaf tone-${tone}`}
      d={LEAF_PATH}
      transform={`translate(${x} ${y}) rotate(${rotation}) scale(${scale})`}
    />
  );
}

/** The about panel's tree, drawn for the season. */
export function SeasonTree({ season, label }: { season: Season; label?: string }) {
  const name = label ?? `Drzewo — ${polishSeasonName(season)}`;
  return (
    <svg
      class={`season-tree is-${season}`}
      data-season={season}
      viewBox="0 0 240 240"
      width="240"
      height="240"
      role="img"
      aria-label={name}
    >
      <ellipse class="tree-shadow" cx="120" cy="212" rx="70" ry="9" />
      <path class="tree-roots" d="M112 204 C100 208 90 210 80 212 M128 204 C140 208 150 210 162 211" />
      <path class="tree-trunk" d="M110 206 C114 180 114 160 116 132 L124 132 C126 160 126 180 132 206 Z" />
      <path
        class="tree-branches"
        d="M118 150 C104 132 94 118 86 100 M120 140 C134 124 146 110 160 96 M119 128 C116 110 118 92 124 74 M121 118 C134 108 148 92 150 74 M117 120 C104 108 98 92 100 76"
      />
      {season === 'winter' ? (
        <g class="tree-snow">
          <path class="tree-snow-line" d="M86 100 C94 96 100 98 108 94 M138 84 C146 80 152 82 160 96" />
          {SNOW_DOTS.map(([cx, cy, r]) => (
            <circle key={`${cx}-${cy}`} class="tree-snow-dot" cx={cx} cy={cy} r={r} />
          ))}
        </g>
      ) : (
        <g class="tree-crown">
          <ellipse class="tree-canopy" cx="128" cy="102" rx="52" ry="46" />
          {leavesFor(season).map((leaf) => (
            <LeafShape key={`${leaf[0]}-${leaf[1]}`} leaf={leaf} />
          ))}
          {season === 'spring'
            ? BLOSSOMS.map(([cx, cy]) => <circle key={`${cx}-${cy}`} class="tree-blossom" cx={cx} cy={cy} r="3.4" />)
            : null}
          {season === 'autumn'
            ? FALLEN_LEAVES.map((leaf) => <LeafShape key={`fallen-${leaf[0]}`} leaf={leaf} />)
            : null}
        </g>
      )}
    </svg>
  );
}
