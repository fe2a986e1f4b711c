/** The brand mark: the page icon /icon.svg. */
export function BrandMark({ size = 24 }: { size?: number }) {
  return <img src="/icon.svg" width={size} height={size} alt="" aria-hidden="true" />;
}
