// The type icons of the projects page, drawn as inline SVG with the current text colour.
import type { SVGProps } from "react";

import { Replace, TypeIconSvg as Svg } from "../../lib/replace-icon.tsx";
import type { TabKey } from "./projects-model.ts";

type IconProps = SVGProps<SVGSVGElement>;

export function FolderIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <path d="M3 7.5A1.5 1.5 0 0 1 4.5 6h4.2l2 2h8.8A1.5 1.5 0 0 1 21 9.5v8A1.5 1.5 0 0 1 19.5 19h-15A1.5 1.5 0 0 1 3 17.5z" />
    </Svg>
  );
}

export function PictureIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <rect x="3" y="4.5" width="18" height="15" rx="2" />
      <circle cx="8.5" cy="9.5" r="1.6" />
      <path d="m4 18 5.5-5.5 3.5 3.5 2.5-2.5L20 18" />
    </Svg>
  );
}

export function PanelsIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <rect x="3" y="3.5" width="18" height="17" rx="2" />
      <path d="M3 11h18M11 3.5V11M14 11v9.5" />
    </Svg>
  );
}

export function ClapperIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <path d="M3.5 10h17v9a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 19z" />
      <path d="m3.2 9.6-.6-2.9A1.5 1.5 0 0 1 3.8 5l13.7-2.8a1.5 1.5 0 0 1 1.8 1.2l.5 2.4z" />
      <path d="m7.5 4.3 2.6 3.5M12.6 3.3l2.6 3.5" />
    </Svg>
  );
}

export function PlusIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <path d="M12 5v14M5 12h14" />
    </Svg>
  );
}

export function BinIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <path d="M4 7h16M9.5 7V4.5h5V7M6.5 7l1 12.5h9l1-12.5M10 11v5M14 11v5" />
    </Svg>
  );
}

export function ArrowIcon(props: IconProps) {
  return (
    <Svg {...props}>
      <path d="M5 12h14M13 6l6 6-6 6" />
    </Svg>
  );
}

/** The icon of a tab key, or of a project type (any other type shows the panel layout). */
export function TypeIcon({ type, ...props }: { type: TabKey | string } & IconProps) {
  switch (type) {
    case "all":
      return <FolderIcon {...props} />;
    case "image":
      return <PictureIcon {...props} />;
    case "video":
      return <ClapperIcon {...props} />;
    case "replacement":
      return <Replace {...props} />;
    default:
      return <PanelsIcon {...props} />;
  }
}
