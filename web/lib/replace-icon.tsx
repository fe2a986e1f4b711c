// The icon of replacement projects: two opposed arrows, the swap of one person for another. Drawn as
// inline SVG in the current text colour, with the frame every project type icon shares.
import type { SVGProps } from "react";

type IconProps = SVGProps<SVGSVGElement>;

/** The 24-unit outline frame of the project type icons. */
export function TypeIconSvg({ children, ...props }: IconProps) {
  return (
    <svg
      viewBox="0 0 24 24"
      width="20"
      height="20"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...props}
    >
      {children}
    </svg>
  );
}

export function Replace(props: IconProps) {
  return (
    <TypeIconSvg {...props}>
      <path d="M4 8h13l-3.5-3.5M20 16H7l3.5 3.5" />
    </TypeIconSvg>
  );
}
